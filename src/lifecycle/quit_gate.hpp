#pragma once

// The one way out of the application: every exit waits until local execution has stopped.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace quarn::lifecycle {

struct LocalTrayState {
  std::atomic<unsigned> stop_attempts{0};  // quit or restart attempts stopping local execution
  std::atomic<bool> quit_requested{false};  // claimed by the first quit or restart request
  std::atomic<bool> exit_allowed{false};    // set once local execution has stopped
};

inline constexpr std::string_view kQuitFailedTitle = "Local execution needs attention";

// Shows a modal error message with one OK button and returns once it is dismissed. Called on
// the blocking pool, never on the UI thread.
using ErrorDialog = std::function<void(const std::string& title, const std::string& message)>;
// Replaces the desktop's message box (null puts it back), for callers that show it elsewhere.
void set_error_dialog(ErrorDialog dialog);

// The error message box titled kQuitFailedTitle with text; blocks the calling pool thread
// until the user dismisses it.
void show_error(const std::string& text);

// Shows, unminimizes and focuses the main window when it exists. Any thread. activation_token:
// the token the desktop gave for this (a launcher's, a notification service's), "" when none;
// without one the window is still shown, and the desktop may only mark it as wanting attention.
void show_main(const shell::App& app, std::string activation_token = {});

// Stops local execution on the blocking pool, then exits with code; a request while one is
// under way is ignored. On failure the gate opens again and the user is told. Returns at once.
void request_quit(shell::App app, int code);

// Opens the gate again after a failed quit: `quitting` first, then the stop count, then the
// claim, so that a quit claiming the way out as soon as the claim falls finds the rest reset.
void roll_back_quit(const shell::App& app);

// Claims the way out for a restart and stops local execution, blocking the caller for the whole
// stop (blocking pool only). On failure the gate is open again and the text says why.
base::Status prepare_restart(const shell::App& app);

}  // namespace quarn::lifecycle
