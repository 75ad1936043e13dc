#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace quarn::local_runner {

// What a taker says when an earlier holder left the lock poisoned.
inline constexpr std::string_view kSetupUnavailable = "Local setup is unavailable";
inline constexpr std::string_view kRunnerStateUnavailable = "Local runner state is unavailable";
inline constexpr std::string_view kHealthUnavailable = "Local runner health is unavailable";
inline constexpr std::string_view kBackgroundUnavailable = "Local background activity is unavailable";
inline constexpr std::string_view kSelectionUnavailable = "Folder selection unavailable";
inline constexpr std::string_view kInvalidConnectionDirectory = "Invalid connection directory";

using Instant = base::Clock::Instant;

// The empty value that turns `background_dirs` into a set.
struct BackgroundActivity {};

// Supervision record of one connection directory.
struct RunnerHealth {
  std::optional<std::uint64_t> progress;
  Instant checked_at;
  Instant progress_at;
  std::optional<Instant> unreachable_since;

  static RunnerHealth fresh(Instant now) { return RunnerHealth{std::nullopt, now, now, std::nullopt}; }
};

// The UTF-8 text of a connection directory path, the key of every map below;
// fails with kInvalidConnectionDirectory when the path is not valid UTF-8.
base::Result<std::string> directory_key(const std::filesystem::path& dir);

// The bridge's bookkeeping. Every map is keyed by the connection directory's path text and has
// a lock of its own. Lock order: the setup lock, then `children`, then at most one of
// `restarts`, `health` or `background_dirs`; `synced` only under the setup lock alone; never two
// of the inner locks together.
struct RunnerProcesses {
  // Tests inject a manual clock; everything that measures supervision windows reads this one.
  explicit RunnerProcesses(const base::Clock& clock_in) : clock(clock_in) {}
  RunnerProcesses() : RunnerProcesses(base::system_clock()) {}
  RunnerProcesses(const RunnerProcesses&) = delete;
  RunnerProcesses& operator=(const RunnerProcesses&) = delete;

  // Daemons the shell started, with their piped stdin. Replacing an entry drops our handles
  // to the earlier child without killing it.
  base::PoisonableMutex<std::unordered_map<std::string, base::Child>> children;
  base::PoisonableMutex<std::unordered_map<std::string, BackgroundActivity>> background_dirs;
  // Recent daemon start times, oldest first.
  base::PoisonableMutex<std::unordered_map<std::string, std::vector<Instant>>> restarts;
  base::PoisonableMutex<std::unordered_map<std::string, RunnerHealth>> health;
  // Last `sync-workspace` run per directory.
  base::PoisonableMutex<std::unordered_map<std::string, Instant>> synced;
  std::atomic<bool> quitting{false};

  const base::Clock& clock;

  // Adds the directory to, or removes it from, the background-activity set.
  base::Status set_available(const std::filesystem::path& dir, bool available);
};

// A pending folder selection: the token handed to the page and the folders chosen.
using FolderSelection = std::pair<std::string, std::vector<std::string>>;

// The bridge's managed state, registered once at start-up.
struct LocalRunnerState {
  explicit LocalRunnerState(const base::Clock& clock)
      : processes(std::make_shared<RunnerProcesses>(clock)), setup_lock(std::make_shared<base::PoisonableLock>()) {}
  LocalRunnerState() : processes(std::make_shared<RunnerProcesses>()), setup_lock(std::make_shared<base::PoisonableLock>()) {}
  LocalRunnerState(const LocalRunnerState&) = delete;
  LocalRunnerState& operator=(const LocalRunnerState&) = delete;

  std::shared_ptr<RunnerProcesses> processes;
  // Guards no data: serialises every flow that configures, supervises or stops runners.
  std::shared_ptr<base::PoisonableLock> setup_lock;
  // Workspace id to its latest folder selection.
  base::PoisonableMutex<std::unordered_map<std::string, FolderSelection>> selections;
};

// What the tray shows of local execution.
struct LocalSummary {
  std::size_t connections = 0;
  std::size_t active_tasks = 0;
  std::size_t connected = 0;
  bool operator==(const LocalSummary&) const = default;
};

}  // namespace quarn::local_runner
