/*
 * Opens pages of the application in child windows and hands outside addresses to the system
 * opener. A child window is found again by a label hashed from its path, so asking twice for one
 * path focuses the first window.
 */
#include "commands/child_windows.hpp"

#include <charconv>
#include <cstdint>

#include "base/siphash.hpp"
#include "base/url.hpp"
#include "commands/opener.hpp"
#include "commands/web_settings.hpp"
#include "commands/window_ready.hpp"
#include "origin/base_url.hpp"

namespace quarn::commands {

namespace {

constexpr std::string_view kNotAppRelative = "path must be app-relative";
constexpr std::string_view kSchemeNotAllowed = "scheme not allowed: ";
constexpr std::string_view kLeadingDash = "host or path may not begin with \"-\"";
constexpr std::string_view kLabelPrefix = "child-";

constexpr std::string_view kExternalSchemes[] = {"http", "https", "ssh", "vscode", "cursor"};

// The path is appended to the base URL as text, and without its leading slash it could lengthen
// the host name. "/inbox" passes; "inbox", "//inbox" and an empty path do not.
bool is_app_relative(std::string_view path) { return path.starts_with('/') && !path.starts_with("//"); }

}  // namespace

std::string child_window_label(std::string_view path) {
  std::string input(path);
  input.push_back('\xFF');
  const std::uint64_t hash = base::siphash13(base::SipKey{}, input);
  // Sixteen hex digits hold any 64-bit value, so to_chars cannot run out of room.
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, hash, 16).ptr;
  return std::string(kLabelPrefix) + std::string(digits, end);
}

base::Result<base::Json> open_child_window(shell::App app, const std::string& path) {
  if (!is_app_relative(path)) return base::fail(kNotAppRelative);
  auto url = base::Url::parse(origin::base_url() + path);
  if (!url) return base::fail(std::move(url.error()));
  // The label comes from the path as given, query included: "/a" and "/a?x=1" get separate
  // windows.
  auto label = child_window_label(path);
  if (auto existing = app.window(label)) {
    // Only the focus is asked for: the window's page stays where it is.
    (void)existing->set_focus();
    return nullptr;
  }
  auto built = app.platform().build_window(child_window_spec(std::move(label), url->href(), saved_background(app)));
  if (!built) return base::fail(std::move(built.error()));
  return nullptr;
}

void open_external(shell::App, const std::string& text, shell::Responder responder) {
  auto url = base::Url::parse(text);
  if (!url) return responder.err(std::move(url.error()));
  bool allowed = false;
  for (auto scheme : kExternalSchemes) allowed = allowed || url->scheme() == scheme;
  if (!allowed) return responder.err(std::string(kSchemeNotAllowed) + url->scheme());
  if (base::reads_as_option(*url)) return responder.err(std::string(kLeadingDash));
  // The parsed form goes out, the same one the checks above looked at.
  run_system_opener(url->href(), std::move(responder));
}

}  // namespace quarn::commands
