#include "local_runner/stop.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/state.hpp"

namespace quarn::local_runner {
namespace {

constexpr char kHaltSubcommand[] = "halt";

}  // namespace

base::Status stop_local_execution(const shell::App& app) {
  auto& state = app.state<LocalRunnerState>();
  // Set before waiting for the setup lock, so a flow that holds it refuses at its next check.
  state.processes->quitting.exchange(true);
  auto setup = state.setup_lock->lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);

  auto dirs = connection_directories(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  if (dirs->empty()) return {};
  auto runtime = runtime_directory(app);
  if (!runtime) return base::fail(std::move(runtime.error()));

  // One slot per directory; a slot left empty means its thread never delivered an answer.
  std::vector<std::optional<base::Result<base::Json>>> answers(dirs->size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(dirs->size());
    for (std::size_t i = 0; i < dirs->size(); ++i) {
      try {
        threads.emplace_back([&answers, &dirs, &runtime, i] {
          try {
            answers[i] = run_cli(*runtime, (*dirs)[i], kHaltSubcommand, std::nullopt);
          } catch (...) {
            // Left empty: reported as a connection that could not be stopped.
          }
        });
      } catch (const std::system_error&) {
        // No thread for this directory: it was not asked to halt, so the stop cannot succeed.
        threads.emplace_back();
      }
    }
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  std::string failures;
  bool failed = false;
  for (const auto& answer : answers) {
    if (answer && *answer) continue;
    if (failed) failures += '\n';
    failures += answer ? std::string_view(answer->error()) : kConnectionNotStopped;
    failed = true;
  }
  if (failed) {
    state.processes->quitting.exchange(false);
    return base::fail(std::move(failures));
  }

  auto background = state.processes->background_dirs.lock();
  if (background.poisoned()) return base::fail(kBackgroundUnavailable);
  background->clear();
  return {};
}

}  // namespace quarn::local_runner
