/*
 * Walks the connection root under the setup lock and hands every directory that is neither signing
 * in nor still being set up to ensure_daemon, carrying on when one of them fails.
 */
#include "local_runner/resume.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/diagnostics.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/state.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {

void resume_connected_runners(const shell::App& app) {
  auto runtime = runtime_directory(app);
  if (!runtime) return;
  auto root = connection_root(app);
  if (!root) return;
  std::error_code error;
  std::filesystem::directory_iterator entries(*root, error);
  // A root that does not exist sets the error as well, so a start-up without connections ends here
  // quietly.
  if (error) return;

  auto& state = app.state<LocalRunnerState>();
  auto setup = state.setup_lock->lock();
  if (setup.poisoned()) return;
  RunnerProcesses& processes = *state.processes;
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) break;
    const auto& entry = *entries;
    if (!is_connection_directory(entry)) continue;
    const auto& dir = entry.path();
    // Passed over for this walk only: local_runner_status supervises the directory later, when a
    // page asks.
    if (login_opening(dir, processes.clock) || connection_setup_pending(dir, processes.clock)) continue;
    auto outcome = ensure_daemon(*runtime, dir, processes);
    if (!outcome) base::diagnostic(kResumeFailedPrefix, outcome.error());
  }
}

}  // namespace quarn::local_runner
