// Connect, prepare and disconnect: each one `configure` run in the workspace's connection
// directory under the setup lock, with its own follow-up.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"
#include "local_runner/supervise.hpp"
#include "origin/base_url.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kInvalidConnectionCode = "Invalid connection code";
constexpr std::size_t kConnectionCodeBytes = 43;
constexpr char kConfigure[] = "configure";

// Padding is not admitted, so a code ending in '=' is refused, as is one with '+' or '/' from the
// ordinary base64 alphabet.
bool is_base64url(char c) {
  return base::is_ascii_alnum(c) || c == '-' || c == '_';
}

// Only the form is checked; the code is never decoded, and never named in the refusal.
base::Status check_connection_code(std::string_view code) {
  // The length test also covers the empty code, which all_of alone would accept. A code pasted
  // with a trailing line break has 44 bytes and is refused, since nothing is trimmed here.
  if (code.size() != kConnectionCodeBytes || !std::all_of(code.begin(), code.end(), is_base64url)) {
    return base::fail(kInvalidConnectionCode);
  }
  return {};
}

// The supervision's own answer is not the page's: only its failure is.
base::Status supervise(const fs::path& runtime, const fs::path& dir, RunnerProcesses& processes) {
  auto supervised = ensure_daemon(runtime, dir, processes);
  if (!supervised) return base::fail(std::move(supervised.error()));
  return {};
}

// What a blocking part needs, held by value. The lambda owns its shares of the lock and the
// process table, so both live as long as the work does and no reference to LocalRunnerState has to
// be kept.
struct Shared {
  shell::App app;
  std::shared_ptr<base::PoisonableLock> setup_lock;
  std::shared_ptr<RunnerProcesses> processes;
};

Shared shared_of(shell::App app, LocalRunnerState& state) {
  return Shared{std::move(app), state.setup_lock, state.processes};
}

// The code leaves the shell only on the runner's standard input.
base::Result<Json> connect_part(const Shared& shared, const WorkspaceId& workspace, const OptText& environment,
                                const std::string& code) {
  // The guard lives to the end of the function, so the configure run and the start of the daemon
  // are one step to whoever else takes the setup lock.
  auto setup = shared.setup_lock->lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);
  auto runtime = runtime_directory(shared.app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  // With an environment this only finds a directory whose record already lists that project, and
  // fails otherwise. Without one it may create the workspace's directory.
  auto dir = project_directory(shared.app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));
  // The setup lock stays held for the whole run, which the configure limit bounds. A failed run
  // returns before the daemon is looked at.
  auto answer = run_cli(*runtime, *dir, kConfigure, Json{{"code", code}, {"type", "connect"}});
  if (!answer) return answer;
  // Whatever the runner answered, its daemon must run now; configure is not undone on failure.
  if (auto supervised = supervise(*runtime, *dir, *shared.processes); !supervised) {
    return base::fail(std::move(supervised.error()));
  }
  return answer;
}

base::Result<Json> prepare_part(const Shared& shared, const WorkspaceId& workspace, const OptText& environment) {
  auto setup = shared.setup_lock->lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);
  // The base URL is parsed before any directory is asked for, so an unusable one fails without
  // leaving a new directory on disk.
  auto base = base::Url::parse(origin::base_url());
  if (!base) return base::fail(std::move(base.error()));
  auto runtime = runtime_directory(shared.app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  auto dir = project_directory(shared.app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));
  // The runner gets the origin alone: a path or query in the base URL is dropped.
  Json input{{"origin", base->origin().ascii_serialization()}, {"type", "prepare"}, {"workspaceId", workspace.text()}};
  auto answer = run_cli(*runtime, *dir, kConfigure, input);
  if (!answer) return answer;
  // Only the JSON value true means the runner is connected; "true" or 1 do not.
  const Json* connected = record_member(*answer, "connected");
  // An answer that is not an object, or has no such member, gives a null pointer here. It is still
  // handed back as a success, just without a daemon being started.
  if (connected != nullptr && *connected == true) {
    if (auto supervised = supervise(*runtime, *dir, *shared.processes); !supervised) {
      return base::fail(std::move(supervised.error()));
    }
  }
  return answer;
}

// The directory is made before the runner is looked for; the daemon is left running.
base::Result<Json> disconnect_part(const Shared& shared, const WorkspaceId& workspace) {
  auto setup = shared.setup_lock->lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);
  // The directory is chosen by workspace alone, with no environment, because the disconnect
  // request names no project.
  auto dir = directory(shared.app, workspace);
  if (!dir) return base::fail(std::move(dir.error()));
  auto runtime = runtime_directory(shared.app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  auto answer = run_cli(*runtime, *dir, kConfigure, Json{{"type", "disconnect"}});
  if (!answer) return answer;
  // Reached only after the runner has accepted the disconnect, so a failed configure leaves the
  // availability as it was. An error from this step replaces the runner's answer, although the
  // disconnect has already been carried out.
  if (auto removed = shared.processes->set_available(*dir, false); !removed) return base::fail(std::move(removed.error()));
  return answer;
}

}  // namespace

base::Result<Json> local_runner_connect(shell::App app, WindowRef window, LocalRunnerState& state, std::string workspace_id,
                                        OptText environment_id, std::string code) {
  Frame frame;
  // Borrowing the parameter works because run_frame is called, and its result returned, while this
  // function's arguments still exist.
  frame.own_test = [&code] { return check_connection_code(code); };
  // The code is copied rather than moved: own_test refers to the same string, and a move would
  // leave it checking an emptied or unspecified value.
  frame.blocking_part = [shared = shared_of(std::move(app), state), environment = std::move(environment_id),
                         code](WorkspaceId workspace) { return connect_part(shared, workspace, environment, code); };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

base::Result<Json> local_runner_prepare(shell::App app, WindowRef window, LocalRunnerState& state, std::string workspace_id,
                                        OptText environment_id) {
  // No own_test is set, since workspace and environment are the only inputs and the code form
  // check has nothing to look at.
  Frame frame;
  frame.blocking_part = [shared = shared_of(std::move(app), state),
                         environment = std::move(environment_id)](WorkspaceId workspace) {
    return prepare_part(shared, workspace, environment);
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

base::Result<Json> local_runner_disconnect(shell::App app, WindowRef window, LocalRunnerState& state,
                                           std::string workspace_id) {
  Frame frame;
  frame.blocking_part = [shared = shared_of(std::move(app), state)](WorkspaceId workspace) {
    return disconnect_part(shared, workspace);
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

}  // namespace quarn::local_runner
