#include "local_runner/summary.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/control.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Path components as the path names them: repeated and trailing "/" and inner "." add none.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool absolute = path.starts_with('/');
  if (absolute) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    const bool leading_dot = part == "." && !absolute && parts.empty();
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The components joined by NUL, which none of them holds: equal keys name the same path.
std::string component_key(std::string_view path) {
  std::string key;
  for (std::string_view part : components(path)) {
    key.append(part);
    key.push_back('\0');
  }
  return key;
}

bool is_true(const Json* value) { return value != nullptr && *value == true; }

// Keeps only entries that name, component by component, a listed directory not being set up.
// The listing is keyed once, so the tray's every-few-seconds pass stays linear in connections.
void prune_background(RunnerProcesses& processes, std::unordered_map<std::string, BackgroundActivity>& set,
                      const std::vector<fs::path>& dirs) {
  std::unordered_map<std::string, const fs::path*> listed;
  for (const fs::path& dir : dirs) listed.try_emplace(component_key(dir.native()), &dir);
  std::erase_if(set, [&](const auto& entry) {
    auto found = listed.find(component_key(entry.first));
    return found == listed.end() || connection_setup_pending(*found->second, processes.clock);
  });
}

// At most once per interval and directory. The entry is written before the run, so a sync
// that fails or hangs counts as done.
void sync_workspace(RunnerProcesses& processes, const fs::path& runtime, const fs::path& dir) {
  const auto now = processes.clock.now();
  auto key = directory_key(dir);
  if (!key) return;
  {
    auto synced = processes.synced.lock();
    if (synced.poisoned()) return;
    auto last = synced->find(*key);
    if (last != synced->end() && std::chrono::duration_cast<std::chrono::seconds>(now - last->second) < kSyncInterval) {
      return;
    }
    synced->insert_or_assign(*key, now);
  }
  // Bounded by the upkeep limit of run_cli, so a hung runner cannot keep the setup lock.
  (void)run_cli(runtime, dir, "sync-workspace", std::nullopt);
}

std::optional<Json> status_for(RunnerProcesses& processes, const fs::path& runtime, const fs::path& dir) {
  if (!login_opening(dir, processes.clock) && !connection_setup_pending(dir, processes.clock)) {
    auto supervised = ensure_daemon(runtime, dir, processes);
    if (supervised && *supervised) return std::move(**supervised);
  }
  auto read = read_status(runtime, dir);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

base::Result<LocalSummary> local_summary(const shell::App& app) {
  auto dirs = connection_directories(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  LocalSummary summary{dirs->size(), 0, 0};
  auto& state = app.state<LocalRunnerState>();
  RunnerProcesses& processes = *state.processes;

  auto setup = state.setup_lock->lock();
  if (setup.poisoned()) return base::fail(kSetupUnavailable);
  {
    auto background = processes.background_dirs.lock();
    if (background.poisoned()) return base::fail(kBackgroundUnavailable);
    prune_background(processes, *background, *dirs);
  }
  // With nothing connected a missing runner is no failure.
  if (dirs->empty()) return summary;
  auto runtime = runtime_directory(app);
  if (!runtime) return base::fail(std::move(runtime.error()));

  for (const fs::path& dir : *dirs) {
    auto record = read_record(dir / kConnectionRecord);
    const bool personal = record && is_true(record_member(*record, "personalWorkspace"));
    if (!personal && !connection_setup_pending(dir, processes.clock)) sync_workspace(processes, *runtime, dir);

    auto status = status_for(processes, *runtime, dir);
    if (!status) continue;
    if (is_true(record_member(*status, "connected")) && !is_true(record_member(*status, "revoked"))) ++summary.connected;
    // false, 0 and "" are task ids too; only null or no member means no task.
    const Json* task = record_member(*status, "activeTaskId");
    if (task != nullptr && !task->is_null()) ++summary.active_tasks;
  }
  return summary;
}

}  // namespace quarn::local_runner
