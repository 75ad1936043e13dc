#pragma once

// Sign-in through the system browser, handed back through a deep link of our scheme.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"
#include "commands/auth_state.hpp"
#include "shell/app.hpp"

namespace quarn::commands {

inline constexpr std::string_view kAuthHost = "auth";
inline constexpr std::string_view kNavigateFailed = "failed to navigate to desktop-auth session: ";

// The login page with the callback that carries verifier, from a base URL.
base::Result<std::string> login_url(std::string_view base, std::string_view verifier);
// The session endpoint with code and verifier, from a base URL.
base::Result<std::string> session_url(std::string_view base, std::string_view code, std::string_view verifier);

// Hands a URL to the desktop's default handler; fails when that cannot be started.
using UrlOpener = std::function<base::Status(const std::string& url)>;
// The desktop's opener. Its output is dropped: the login URL carries the verifier.
base::Status open_with_desktop(const std::string& url);

// Sign-in through the system browser: the command's body.
base::Status start_desktop_auth(shell::App app, AuthState& auth);
// start_desktop_auth with a given opener (the command uses open_with_desktop).
base::Status start_desktop_auth(shell::App app, AuthState& auth, const UrlOpener& open);

// Later links from the deep-link facility: a JSON array of URL texts, taken whole or not at all.
void on_deep_link_urls(const shell::App& app, const std::string& payload);

// Routes one deep link: notification links first, then the sign-in hand-back. Never fails;
// runs on the thread that delivers the link.
void handle_deep_link(const shell::App& app, const base::Url& url);

}  // namespace quarn::commands
