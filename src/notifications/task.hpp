#pragma once

// From a notification back to its page: task paths, their URLs on the web application, whether
// such a page is already in front of the user, and opening one in the main window.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quarn::notifications {

inline constexpr std::string_view kInvalidTaskPath = "invalid notification task path";
inline constexpr std::string_view kOpenTaskFailed = "failed to open notification task: ";

// "/<workspace>/home" or "/<workspace>/tasks/<task>", each piece of [A-Za-z0-9_-]+.
bool is_task_path(std::string_view path);

// The path is checked before the base is parsed; then the path replaces the base's whole path,
// query and fragment.
base::Result<base::Url> task_target(std::string_view base, std::string_view path);

// The target's path, with "?" and its query when it has one.
std::string route_of(const base::Url& target);

// Hands the route to the page's own router, else assigns it to the page's location.
std::string navigation_script(std::string_view route);

// Whether some focused, visible, unminimized window already shows the target task page. Asks
// each window on the UI thread and waits for the answer: never call it on the UI thread.
bool task_is_foreground(const shell::App& app, const base::Url& target);

// On the UI thread: inside the running page when the window is on the target's origin, by a
// full load otherwise.
base::Status navigate_in_app(shell::Window& window, const base::Url& target);

// Resolves path afresh and opens it in the main window, then shows that window (with the
// desktop's activation token, "" when none); an invalid path does nothing. Any thread.
void open_task(const shell::App& app, const std::string& path, const std::string& activation_token = {});

}  // namespace quarn::notifications
