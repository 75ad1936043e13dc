/*
 * Carries a page's notification out to the desktop and brings the user's response back as an
 * opened task. A send checks its task path and whether that task is already in front before it
 * reaches the client. The service's answer to Notify completes the page's request, while a
 * separate wait passes a later click to open_task. Notification links end in the same open_task,
 * or just show the main window when they name no path.
 */
#include "notifications/commands.hpp"

#include <cstdio>
#include <string_view>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/identity.hpp"
#include "lifecycle/quit_gate.hpp"
#include "notifications/client.hpp"
#include "notifications/task.hpp"
#include "origin/base_url.hpp"

namespace quarn::notifications {

namespace {

constexpr std::string_view kAppName = base::kProductName;
constexpr std::string_view kDefaultAction = "default";
constexpr std::string_view kOpenTaskLabel = "Open task";
constexpr std::string_view kGranted = "granted";
constexpr std::string_view kResponseFailed = "notification response failed: ";
constexpr std::string_view kScheme = base::kDeepLinkScheme;
constexpr std::string_view kHost = "notification";
constexpr std::string_view kPathKey = "path";

// The running executable's file name: the desktop looks icons up by the program's name.
const std::string& icon_name() {
  // The static is filled by the first call and never again, so that call must come while the
  // executable still has its own name. A failed lookup leaves an empty icon name for the rest of
  // the run.
  static const std::string name = [] {
    auto executable = base::own_executable();
    return executable ? executable->filename().string() : std::string();
  }();
  return name;
}

}  // namespace

void take_icon_name() { (void)icon_name(); }

Notification notification_for(const std::string& title, const std::string& body, bool with_task) {
  Notification n{std::string(kAppName), icon_name(), title, body, {}};
  // The watch in send_through compares against this same key, so the two must stay equal. Without
  // a task the list stays empty and there is nothing to invoke.
  if (with_task) n.actions.emplace_back(std::string(kDefaultAction), std::string(kOpenTaskLabel));
  return n;
}

base::Result<base::Json> desktop_notification_permission(shell::App, bool) { return base::Json(std::string(kGranted)); }

void desktop_notification_send(shell::App app, std::string title, std::string body,
                               std::optional<std::string> task_path, SendDone done) {
  send_through(NotificationClient::session(), std::move(app), std::move(title), std::move(body), std::move(task_path),
               std::move(done));
}

void send_through(NotificationClient& client, shell::App app, std::string title, std::string body,
                  std::optional<std::string> task_path, SendDone done) {
  if (task_path) {
    // Resolved before Notify, so a bad path fails the request with nothing shown.
    auto target = task_target(origin::base_url(), *task_path);
    if (!target) return done(std::unexpected(target.error()));
    // Already looking at the task: the request succeeds without a notification.
    if (task_is_foreground(app, *target)) return done({});
  }
  auto notification = notification_for(title, body, task_path.has_value());
  // The client is held by reference and must outlive this callback. The lambda is mutable because
  // it moves the path and done out, which relies on show calling it exactly once.
  client.show(notification, [&client, app, task_path = std::move(task_path),
                             done = std::move(done)](base::Result<Shown> shown) mutable {
    if (!shown) return done(std::unexpected(shown.error()));
    if (task_path) {
      // The dispatcher holds the wait, so the page's answer never waits for the user.
      client.watch(
          *shown,
          [app, path = std::move(*task_path)](const std::string& key, const std::string& activation_token) {
            if (key == kDefaultAction) open_task(app, path, activation_token);
          },
          [](base::Status outcome) {
            // The page has had its answer by now, so a failed wait can only be reported as a
            // diagnostic.
            if (!outcome) base::diagnostic(kResponseFailed, outcome.error());
          });
    }
    done({});
  });
}

bool handle_deep_link(const shell::App& app, const base::Url& url) {
  // Returning false has no side effects, which leaves the link free for another handler.
  if (url.scheme() != kScheme) return false;
  if (!url.has_host() || url.hostname() != kHost) return false;
  // The first "path" pair decides and later ones are ignored: "?path=/acme/home&path=/b/home"
  // opens "/acme/home". An invalid path still counts as handled, though open_task then does
  // nothing.
  for (auto& [key, value] : url.query_pairs()) {
    if (key == kPathKey) {
      open_task(app, value);
      return true;
    }
  }
  lifecycle::show_main(app);
  return true;
}

}  // namespace quarn::notifications
