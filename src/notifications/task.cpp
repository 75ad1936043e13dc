/*
 * Checks a task path, turns it into a URL on the web application and compares or opens it in the
 * app's windows. Opening resolves the path on the caller's thread, then posts the window work to
 * the UI thread, where the page's own router is preferred over a full load. The foreground check
 * runs the other way, from a worker that puts its questions to the UI thread. Both depend on
 * is_task_path having limited the path to plain pieces.
 */
#include "notifications/task.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/diagnostics.hpp"
#include "base/json.hpp"
#include "lifecycle/quit_gate.hpp"
#include "origin/base_url.hpp"

namespace quarn::notifications {

namespace {

constexpr std::string_view kHome = "home";
constexpr std::string_view kTasks = "tasks";
constexpr std::string_view kTasksInPath = "/tasks/";
// Ends with an open parenthesis: navigation_script adds the argument and the closing one.
constexpr std::string_view kScriptHead = "(window.__quarnNavigate || function (p) { location.assign(p); })(";

// Refusing everything but these characters keeps dots, percent escapes, "?" and "#" out of a path,
// so URL parsing cannot reshape it. The unsigned char keeps bytes above 127 from turning negative.
bool is_piece(std::string_view piece) {
  if (piece.empty()) return false;
  for (unsigned char c : piece) {
    bool ok = base::is_ascii_alnum(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Gives one piece more than there are slashes, empty ones included: "/acme/home" becomes "",
// "acme", "home". The pieces point into text, which must outlive them.
std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// An opaque origin matches nothing here, not even another opaque one.
bool same_tuple_origin(const base::Url& a, const base::Url& b) {
  auto left = a.origin();
  auto right = b.origin();
  return !left.is_opaque() && !right.is_opaque() && left == right;
}

std::string without_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Runs question on the UI thread and waits for it; a job the loop drops counts as a failure.
template <class F>
base::Result<bool> ask_ui(const shell::App& app, F question) {
  auto task = std::make_shared<std::packaged_task<base::Result<bool>()>>(std::move(question));
  auto answer = task->get_future();
  app.post_ui([task] { (*task)(); });
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

bool in_front(const shell::App& app, const std::shared_ptr<shell::Window>& window, const base::Url& target) {
  auto current = base::Url::parse(window->url());
  if (!current) return false;
  auto focused = ask_ui(app, [window] { return window->is_focused(); });
  auto visible = ask_ui(app, [window] { return window->is_visible(); });
  // A failed visibility or minimized query counts as not in front, as does a failed focus query
  // below, so in doubt the notification is shown.
  if (!visible || !*visible) return false;
  auto minimized = ask_ui(app, [window] { return window->is_minimized(); });
  if (!minimized) return false;
  if (!(focused && *focused) || *minimized) return false;
  // A target such as "/acme/home" stops here, so its notification is shown even over that very
  // page.
  if (target.pathname().find(kTasksInPath) == std::string::npos) return false;
  if (!same_tuple_origin(*current, target)) return false;
  // Only the window's path needs trimming, since a checked target never ends in a slash:
  // "/acme/tasks/42/" matches "/acme/tasks/42". Query and fragment play no part.
  return without_trailing_slashes(current->pathname()) == target.pathname();
}

}  // namespace

// The empty first piece stands for the leading slash. "//host/home" splits into four pieces with
// an empty second one and is refused, so a path cannot replace the base's host. "/acme/home/" also
// has four, and fails because its third is not "tasks".
bool is_task_path(std::string_view path) {
  auto pieces = split_slashes(path);
  if (pieces.size() == 3) return pieces[0].empty() && is_piece(pieces[1]) && pieces[2] == kHome;
  if (pieces.size() == 4) {
    return pieces[0].empty() && is_piece(pieces[1]) && pieces[2] == kTasks && is_piece(pieces[3]);
  }
  return false;
}

base::Result<base::Url> task_target(std::string_view base, std::string_view path) {
  if (!is_task_path(path)) return base::fail(kInvalidTaskPath);
  auto parsed = base::Url::parse(base);
  if (!parsed) return std::unexpected(parsed.error());
  return base::Url::parse(path, &*parsed);
}

std::string route_of(const base::Url& target) {
  std::string route = target.pathname();
  if (target.query()) route += "?" + *target.query();
  return route;
}

// JSON encoding makes the route a quoted string literal, so quotes or backslashes in it cannot end
// the argument early. For "/acme/home" the script ends in ("/acme/home").
std::string navigation_script(std::string_view route) {
  return std::string(kScriptHead) + base::to_json_text(base::Json(std::string(route))) + ")";
}

bool task_is_foreground(const shell::App& app, const base::Url& target) {
  for (const auto& window : app.platform().windows()) {
    if (in_front(app, window, target)) return true;
  }
  return false;
}

base::Status navigate_in_app(shell::Window& window, const base::Url& target) {
  auto current = base::Url::parse(window.url());
  // A window whose current URL does not parse gets a full load too.
  if (!current || !same_tuple_origin(*current, target)) return window.navigate(target.href());
  // Only a refusal made before eval returns is the request's outcome; what the script does in
  // the page comes later and is not ours to judge.
  auto refused = std::make_shared<std::optional<std::string>>();
  // Separates an eval callback made during the call from one made later. Both flags are shared
  // because the callback may outlive this function, and returned must be set only after eval comes
  // back, or an immediate refusal would be lost.
  auto returned = std::make_shared<bool>(false);
  window.eval(navigation_script(route_of(target)), [refused, returned](base::Result<std::string> result) {
    if (!*returned && !result) *refused = result.error();
  });
  *returned = true;
  if (*refused) return base::fail(**refused);
  return {};
}

void open_task(const shell::App& app, const std::string& path, const std::string& activation_token) {
  auto target = task_target(origin::base_url(), path);
  if (!target) return;
  // The job runs after open_task may have returned, so it owns copies of all it uses.
  app.post_ui([app, target = std::move(*target), activation_token] {
    auto main = app.window(std::string(shell::kMainLabel));
    if (!main) return;
    auto opened = navigate_in_app(*main, target);
    // The window is shown even when navigation failed, so the user's click still has a visible
    // effect.
    if (!opened) base::diagnostic(kOpenTaskFailed, opened.error());
    lifecycle::show_main(app, activation_token);
  });
}

}  // namespace quarn::notifications
