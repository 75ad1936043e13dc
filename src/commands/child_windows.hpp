#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace quarn::commands {

// "child-" and the SipHash-1-3 of the path's bytes (zero key, one 0xFF byte appended) in
// lower-case hex without leading zeros: a path has the same label under every base URL.
std::string child_window_label(std::string_view path);

// Shows an app-relative path of the web application in a window of its own, or focuses the
// window already open for it. Answers null.
base::Result<base::Json> open_child_window(shell::App app, const std::string& path);

// Hands an http, https, ssh, vscode or cursor address to the desktop's opener. Answers through
// the responder once the opener has ended, from another thread; the caller's thread never waits.
void open_external(shell::App app, const std::string& url, shell::Responder responder);

}  // namespace quarn::commands
