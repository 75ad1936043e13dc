// local_runner_status: how local execution stands for one workspace. Asking is also what keeps
// the connection's daemon supervised while a page polls.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/control.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// The record's "runnerId" whatever its type; null without a readable record or member.
Json record_runner_id(const std::optional<Json>& record) {
  if (!record) return nullptr;
  const Json* id = record_member(*record, "runnerId");
  return id != nullptr ? *id : Json(nullptr);
}

// A status member that counts only as a JSON boolean.
std::optional<bool> boolean_member(const Json& status, std::string_view key) {
  const Json* value = record_member(status, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

Json copied_member(const Json& status, std::string_view key, Json otherwise) {
  const Json* value = record_member(status, key);
  return value != nullptr ? *value : std::move(otherwise);
}

Json not_connected() { return Json{{"available", true}, {"capabilities", Json::array()}, {"connected", false}}; }

// Without the runner program nothing is connected; with it, a daemon that cannot be supervised
// still belongs to a connected workspace.
Json unusable(bool available, std::string error, Json runner_id) {
  return Json{{"available", available}, {"capabilities", Json::array()}, {"connected", available},
              {"error", std::move(error)},  {"runnerId", std::move(runner_id)},  {"unusable", true}};
}

// The runner's own view, condensed. A status "runnerId" wins even when it is null.
Json from_status(const Json& status, Json record_id) {
  const bool revoked = boolean_member(status, "revoked").value_or(false);
  bool recovering = true;
  if (revoked) {
    recovering = false;
  } else if (boolean_member(status, "connected") == true) {
    recovering = boolean_member(status, "stopping").value_or(false);
  }
  return Json{{"available", true},
              {"capabilities", copied_member(status, "capabilities", Json::array())},
              {"connected", !revoked},
              {"error", copied_member(status, "error", nullptr)},
              {"recovering", recovering},
              {"revoked", revoked},
              {"runnerId", copied_member(status, "runnerId", std::move(record_id))}};
}

// A connection being paired or disconnected: told from its records, no daemon touched.
base::Result<Json> setting_up(const fs::path& dir) {
  auto bytes = base::read_record_file(dir / kConnectionRecord);
  if (!bytes) return base::fail(std::move(bytes.error()));
  auto record = base::parse_json(*bytes);
  if (!record) return base::fail(std::move(record.error()));
  const bool revoked = is_regular(dir / kDisconnectedRecord);
  return Json{{"available", true},   {"capabilities", Json::array()}, {"connected", false},
              {"recovering", !revoked}, {"revoked", revoked},         {"runnerId", record_runner_id(*record)}};
}

base::Result<Json> status_part(const shell::App& app, const WorkspaceId& workspace, const OptText& environment,
                               base::PoisonableLock& setup_lock, RunnerProcesses& processes) {
  // An environment nobody connected is answered before anything is created or locked.
  if (environment) {
    auto found = find_connection_directory(app, workspace, *environment);
    if (!found) return base::fail(std::move(found.error()));
    if (!*found) return not_connected();
  }
  auto dir = project_directory(app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));
  const Json record_id = record_runner_id(read_record(*dir / kConnectionRecord));

  auto runtime = runtime_directory(app);
  if (!runtime) return unusable(false, std::move(runtime.error()), record_id);
  if (!is_regular(*dir / kConnectionRecord)) return not_connected();

  auto setup = setup_lock.lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);
  if (connection_setup_pending(*dir, processes.clock)) return setting_up(*dir);

  std::optional<Json> status;
  if (!login_opening(*dir, processes.clock)) {
    // No daemon is started or checked while a sign-in holds the runner.
    auto supervised = ensure_daemon(*runtime, *dir, processes);
    if (!supervised) return unusable(true, std::move(supervised.error()), record_id);
    status = std::move(*supervised);
  }
  if (!status) {
    auto read = read_status(*runtime, *dir);
    // Why the read failed is not the page's concern: the fallback tells it "recovering".
    status = read ? std::move(*read) : Json{{"capabilities", Json::array()}};
  }
  return from_status(*status, record_id);
}

}  // namespace

base::Result<Json> local_runner_status(shell::App app, WindowRef window, LocalRunnerState& state, std::string workspace_id,
                                       OptText environment_id) {
  Frame frame;
  frame.blocking_part = [app = std::move(app), environment = std::move(environment_id), setup = state.setup_lock,
                         processes = state.processes](WorkspaceId workspace) {
    return status_part(app, workspace, environment, *setup, *processes);
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

}  // namespace quarn::local_runner
