// Wake and interrupt: one JSON line on the stdin of the daemon the shell started, else the
// runner's own subcommand.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

using base::Json;

// Whether the line went whole into the pipe of our own daemon for the directory. Written under
// the `children` lock, so lines of concurrent calls never interleave and the child cannot be
// replaced meanwhile.
base::Result<bool> tell_daemon(RunnerProcesses& processes, const std::filesystem::path& dir, const Json& message) {
  auto children = processes.children.lock();
  if (children.poisoned()) return base::fail(kRunnerStateUnavailable);
  auto key = directory_key(dir);
  if (!key) return base::fail(std::move(key.error()));
  auto it = children->find(*key);
  if (it == children->end() || !it->second.stdin_pipe()) return false;
  // A daemon that has ended fails the write with a broken pipe: that only means the fallback.
  return static_cast<bool>(write_daemon_line(it->second, base::to_json_text(message) + "\n"));
}

// `job` is the interrupt's job id; none for a wake.
base::Result<Json> message_part(const shell::App& app, RunnerProcesses& processes, const WorkspaceId& workspace,
                                const OptText& environment, const OptText& job) {
  auto dir = project_directory(app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));
  const Json message = job ? Json{{"jobId", *job}, {"type", "interrupt"}} : Json{{"type", "wake"}};
  auto told = tell_daemon(processes, *dir, message);
  if (!told) return base::fail(std::move(told.error()));
  if (*told) return Json{{"accepted", true}};

  auto runtime = runtime_directory(app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  if (job) return run_cli(*runtime, *dir, "interrupt", Json{{"jobId", *job}});
  return run_cli(*runtime, *dir, "wake", std::nullopt);
}

base::Result<Json> run_message(shell::App app, const WindowRef& window, LocalRunnerState& state,
                               const std::string& workspace_id, OptText environment_id, OptText job) {
  Frame frame;
  if (job) frame.own_test = [&job] { return check_job_id(*job); };
  frame.blocking_part = [app = std::move(app), processes = state.processes, environment = std::move(environment_id),
                         job](WorkspaceId workspace) {
    return message_part(app, *processes, workspace, environment, job);
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

}  // namespace

base::Result<Json> local_runner_wake(shell::App app, WindowRef window, LocalRunnerState& state, std::string workspace_id,
                                     OptText environment_id) {
  return run_message(std::move(app), window, state, workspace_id, std::move(environment_id), std::nullopt);
}

base::Result<Json> local_runner_interrupt(shell::App app, WindowRef window, LocalRunnerState& state,
                                          std::string workspace_id, OptText environment_id, std::string job_id) {
  return run_message(std::move(app), window, state, workspace_id, std::move(environment_id), std::move(job_id));
}

}  // namespace quarn::local_runner
