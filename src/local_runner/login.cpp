// `local_runner_login`: stops the connection's runner, records that a sign-in is opening and
// opens a terminal in which the runner's `login` talks to the user.

#include "local_runner/login.hpp"

#include <array>
#include <utility>

#include "base/child_watch.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"
#include "local_runner/state.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kProviders = {"claude-code", "codex", "open-code"};
// Ours: the wall clock lies before the epoch.
constexpr std::string_view kClockBeforeEpoch = "the system clock is set before 1970";

// false, 0 and "" count as a running task too: only null or no member at all mean none.
bool has_active_task(const base::Json& status) {
  if (!status.is_object()) return false;
  auto task = status.find("activeTaskId");
  return task != status.end() && !task->is_null();
}

// Replaces the record whole, with the default permissions of a new file: a new file renamed over
// the old, so a link or FIFO put in its place is replaced, never written through.
base::Status write_login_record(const fs::path& path, std::string_view text) {
  if (int err = base::replace_file(path, text, 0666); err != 0) return base::fail(base::os_error_text(err));
  return {};
}

// The runner's `login` inside the terminal, with our whole environment, our own standard streams
// and no shell between. A pipe of ours would end the terminal, and the sign-in in it, at its
// first write after we quit.
base::Status open_terminal(const fs::path& runtime, const fs::path& dir, const std::string& provider) {
  base::SpawnOptions options;
  options.argv = {kTerminal,    "-e",       (runtime / "node").native(), (runtime / "main.js").native(), "login",
                  "--data-dir", dir.native(), "--provider",              provider};
  options.stdin_mode = base::Stdio::Inherit;
  options.stdout_mode = base::Stdio::Inherit;
  options.stderr_mode = base::Stdio::Inherit;
  auto terminal = base::spawn(options);
  if (!terminal) return base::fail(kInstallTerminal);
  // Nobody waits for the terminal; the child watch only reaps it.
  base::watch_child(std::move(*terminal), {});
  return {};
}

}  // namespace

base::Status check_provider(std::string_view provider) {
  for (std::string_view known : kProviders) {
    if (provider == known) return {};
  }
  return base::fail(kUnknownHarness);
}

base::Status sign_in(const shell::App& app, base::PoisonableLock& setup_lock, const base::Clock& clock,
                     const WorkspaceId& workspace, const std::optional<std::string>& environment,
                     const std::string& provider, std::chrono::steady_clock::duration stop_limit) {
  auto setup = setup_lock.lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);
  auto runtime = runtime_directory(app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  auto dir = project_directory(app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));

  // A runner whose status cannot be read is taken as not running: nothing to stop.
  if (auto status = run_cli(*runtime, *dir, "status", std::nullopt)) {
    if (has_active_task(*status)) return base::fail(kWaitForTask);
    auto stopped = run_cli_with_limit(*runtime, *dir, "stop", std::nullopt, stop_limit);
    if (!stopped) return base::fail(std::move(stopped.error()));
    const auto deadline = clock.now() + kStopWaitLimit;
    while (run_cli(*runtime, *dir, "status", std::nullopt)) {
      if (clock.now() >= deadline) return base::fail(kStillStopping);
      clock.sleep_for(kStopPollInterval);
    }
  }

  auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return base::fail(kClockBeforeEpoch);
  auto at = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  base::Json record{{"at", at}, {"provider", provider}, {"state", "opening"}};
  // Written before the terminal starts, and left in place when it cannot start, so that the
  // supervision keeps away from the stopped runner either way.
  if (auto written = write_login_record(*dir / kLoginRecord, base::to_json_text(record)); !written) return written;
  return open_terminal(*runtime, *dir, provider);
}

base::Result<base::Json> local_runner_login(shell::App app, WindowRef window, LocalRunnerState& state,
                                            std::string workspace_id, OptText environment_id, std::string provider) {
  Frame frame;
  frame.own_test = [&provider] { return check_provider(provider); };
  frame.blocking_part = [app, setup = state.setup_lock, processes = state.processes,
                         environment = std::move(environment_id), provider](WorkspaceId workspace) -> base::Result<base::Json> {
    auto opened = sign_in(app, *setup, processes->clock, workspace, environment, provider, kUpkeepRunLimit);
    if (!opened) return base::fail(std::move(opened.error()));
    return base::Json(nullptr);
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

}  // namespace quarn::local_runner
