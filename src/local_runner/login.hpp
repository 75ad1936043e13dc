#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "local_runner/authorize.hpp"
#include "shell/app.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kUnknownHarness = "Unknown local harness";
inline constexpr std::string_view kWaitForTask = "Wait for the local task to finish before signing in";
inline constexpr std::string_view kStillStopping = "The local runner is still stopping. Try again shortly.";
inline constexpr std::string_view kInstallTerminal = "Install a terminal emulator to sign in to the local harness";
inline constexpr char kTerminal[] = "x-terminal-emulator";

inline constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
inline constexpr auto kStopWaitLimit = std::chrono::seconds(45);

// "claude-code", "codex" or "open-code", byte for byte.
base::Status check_provider(std::string_view provider);

// The blocking part of `local_runner_login`, under the setup lock throughout: refuses while a
// task runs, stops the runner and waits until its `status` fails (at most kStopWaitLimit after
// `stop` returned, polling every kStopPollInterval on `clock`), writes login.json and starts the
// terminal running the runner's `login`, which is left to run on its own. `stop_limit` bounds
// the `stop` run like every upkeep run made under the setup lock.
base::Status sign_in(const shell::App& app, base::PoisonableLock& setup_lock, const base::Clock& clock,
                     const WorkspaceId& workspace, const std::optional<std::string>& environment,
                     const std::string& provider, std::chrono::steady_clock::duration stop_limit);

}  // namespace quarn::local_runner
