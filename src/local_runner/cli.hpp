#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_set.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kInvalidRunnerResponse = "The local runner returned an invalid response";
inline constexpr std::string_view kStatusTimedOut = "Local status check timed out";
inline constexpr std::string_view kStatusTooLarge = "Local status response is too large";
// Ours: a bounded subcommand that ran past its limit.
inline constexpr std::string_view kRunTimedOut = "The local runner did not finish in time";

// Only these reach the runner, in this order, each only when set in our own environment.
inline constexpr std::array<std::string_view, 20> kPassThroughEnvironment = {
    "PATH",          "HOME",           "USER",           "LOGNAME",         "SHELL",
    "LANG",          "LC_ALL",         "LC_CTYPE",       "TMPDIR",          "TMP",
    "TEMP",          "TERM",           "SSH_AUTH_SOCK",  "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_CACHE_HOME", "CODEX_HOME",    "CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR",
};

// `status` runs are bounded from the moment the runner has started and taken its input.
inline constexpr std::chrono::seconds kStatusDeadline{10};
inline constexpr std::chrono::milliseconds kExitPollInterval{10};
// Once the runner is reaped, how long its output is still read: a process it left behind may
// hold the pipes open for as long as it lives, so end-of-file alone could never come.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{250};
// 16 MiB are accepted per stream; reading one byte more proves the stream too large.
inline constexpr std::size_t kStatusReadCap = 16 * 1024 * 1024 + 1;
// Other subcommands set no size, but a runner that prints without end would take all memory:
// 64 MiB are accepted per stream, one byte more ends the run as an invalid response.
inline constexpr std::size_t kRunReadCap = 64 * 1024 * 1024 + 1;
// `halt` runs while the quit gate waits and `sync-workspace` under the setup lock every few
// seconds: a runner that hangs there must not hold up quitting or every other runner command.
// Two minutes leave a slow but working runner plenty of room.
inline constexpr std::chrono::seconds kUpkeepRunLimit{120};
// `configure` also runs under the setup lock, so one that never ends would block status reads,
// the tray and the quit for good. Connecting and setting up projects may legitimately take
// long, hence minutes. The other subcommands take no lock and stay unbounded.
inline constexpr std::chrono::minutes kConfigureRunLimit{10};

// The limits in force: the constants above, unless a test has shortened them so that a hung
// runner or endpoint ends in milliseconds. The shell itself never changes them.
struct TimeLimits {
  std::chrono::steady_clock::duration status = kStatusDeadline;
  std::chrono::steady_clock::duration upkeep = kUpkeepRunLimit;
  std::chrono::steady_clock::duration configure = kConfigureRunLimit;
  // The whole answer of the control channel, from the connection on.
  std::chrono::steady_clock::duration control_answer = std::chrono::seconds(3);
};
TimeLimits time_limits();
void set_time_limits(const TimeLimits& limits);

// The time limit of a subcommand other than `status`: the upkeep limit for `halt` and
// `sync-workspace`, the configure limit for `configure`, none for the rest.
std::optional<std::chrono::steady_clock::duration> run_limit(std::string_view subcommand);

// The runner process for one subcommand in a connection directory, not started: `node`
// running the full path of `main.js`, then the subcommand, `--data-dir` and the directory;
// an emptied environment with the pass-through variables and NODE_ENV=production. Streams are
// the caller's choice (all null here).
base::SpawnOptions command(const std::filesystem::path& runtime_dir, const std::filesystem::path& connection_dir,
                           std::string_view subcommand);

// Runs one subcommand to its end. The input, when given, goes to the runner's stdin as compact
// JSON with sorted keys and no line end. Answers the one JSON value the runner printed on a
// successful exit, or an error text: the trimmed head of its stderr when it failed, an OS error
// text, or one of the texts above. Takes no lock; blocks the calling thread.
base::Result<base::Json> run_cli(const std::filesystem::path& runtime_dir, const std::filesystem::path& connection_dir,
                                 std::string_view subcommand, const std::optional<base::Json>& input);

// As run_cli, with the time limit of a subcommand other than `status` given explicitly (tests
// use a short one; nullopt waits as long as the runner runs).
base::Result<base::Json> run_cli_with_limit(const std::filesystem::path& runtime_dir,
                                            const std::filesystem::path& connection_dir, std::string_view subcommand,
                                            const std::optional<base::Json>& input,
                                            std::optional<std::chrono::steady_clock::duration> limit);

// Runs of run_cli still under way. Each leads a process group of its own, so that the quit can
// end it with whatever it started.
base::ChildSet& runner_runs();
// How long a run gets between SIGTERM and SIGKILL when the program ends.
inline constexpr std::chrono::milliseconds kRunEndGrace{1000};
// Ends every runner run still under way, before the program exits; a run started later is
// killed at once. Answers how many there were.
std::size_t end_runner_runs();

// The error text of a failed run: stderr decoded lossily, cut to 1500 scalar values, then
// trimmed of Unicode white space.
std::string failure_text(std::string_view stderr_bytes);

}  // namespace quarn::local_runner
