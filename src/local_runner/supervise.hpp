#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "local_runner/state.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kStoppingBeforeQuit = "Quarn is stopping local execution before quitting";
inline constexpr std::string_view kQuitting = "Quarn is quitting";
inline constexpr std::string_view kStoppedResponding =
    "The local runner stopped responding. Restart its connection to continue.";
inline constexpr std::string_view kRepeatedlyFailedToStart =
    "The local runner repeatedly failed to start. Reconnect this project or reinstall Quarn Desktop.";
inline constexpr std::string_view kRestartingStalled =
    "Local runner stopped making progress; restarting with process recovery";
inline constexpr char kDaemonLog[] = "runner.log";

inline constexpr auto kCheckGap = std::chrono::seconds(60);
inline constexpr auto kUnreachableLimit = std::chrono::seconds(30);
inline constexpr auto kNoProgressLimit = std::chrono::seconds(180);
inline constexpr auto kRestartWindow = std::chrono::seconds(60);
inline constexpr std::size_t kRestartLimit = 3;

// How long a daemon message may wait for room in the daemon's stdin pipe.
inline constexpr auto kDaemonMessageBound = std::chrono::milliseconds(500);

// Keeps the directory's daemon up: reads its status, judges its health and (re)starts the
// shell's own daemon when it is missing or stalled, at most three starts in 60 s. Answers the
// status when the daemon is healthy, nothing while a daemon runs without having answered (or
// was just started), or an error text. The caller holds the setup lock.
base::Result<std::optional<base::Json>> ensure_daemon(const std::filesystem::path& runtime_dir,
                                                      const std::filesystem::path& connection_dir,
                                                      RunnerProcesses& processes);

// Writes one message line to a daemon's stdin. The pipe is non-blocking, so a daemon that
// stops reading cannot hold the `children` lock (under which this is called) for longer than
// kDaemonMessageBound; a line that does not fit in time fails like a broken pipe.
base::Status write_daemon_line(base::Child& daemon, std::string_view line);

}  // namespace quarn::local_runner
