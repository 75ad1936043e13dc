/*
 * Binds the notification commands' names, as pages call them, to their bodies. Each row ties a
 * name to a grant, an argument struct and a place to run; the struct's fields() maps the page's
 * argument names to members, which the row's lambda hands to the body. Two commands answer before
 * their lambda returns, whereas a send answers from a callback once the service has replied.
 */
#include <string_view>

#include "notifications/commands.hpp"

namespace quarn::notifications {

using command_interface::answer;
using command_interface::ArgField;
using command_interface::command_row;
using command_interface::CommandRow;
using command_interface::GrantedBy;
using command_interface::NoArgs;
using command_interface::Runs;

namespace {

constexpr std::string_view kNotificationSettings = "Open your system notification settings to allow notifications.";

// The main window's local pages hold them twice: through "main" and through every window's grant.
const GrantedBy kEveryWindowAndMain{"main", "remote-staging"};

// The permission body ignores request and answers the same either way.
struct PermissionArgs {
  bool request = false;
  static std::vector<ArgField<PermissionArgs>> fields() { return {{"request", &PermissionArgs::request}}; }
};

// The page's name for the path is "taskPath", not the member's name. Leaving task_path empty sends
// a notification without an action or a wait.
struct SendArgs {
  std::string title;
  std::string body;
  std::optional<std::string> task_path;
  static std::vector<ArgField<SendArgs>> fields() {
    return {{"title", &SendArgs::title}, {"body", &SendArgs::body}, {"taskPath", &SendArgs::task_path}};
  }
};

}  // namespace

std::vector<CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<CommandRow> rows;
  rows.push_back(command_row<NoArgs>("desktop_notification_settings", kEveryWindowAndMain, Runs::Inline, {},
                                     [](App&, Invocation& call, NoArgs&) {
                                       // Opens nothing: the page gets the advice as an error on
                                       // every call.
                                       call.responder.err(std::string(kNotificationSettings));
                                     }));
  rows.push_back(command_row<PermissionArgs>("desktop_notification_permission", kEveryWindowAndMain, Runs::Worker, {},
                                             [](App& app, Invocation& call, PermissionArgs& a) {
                                               answer(call, desktop_notification_permission(app, a.request));
                                             }));
  // Sending may ask windows for their state on the UI thread and wait for the replies, so this
  // body must not run there.
  rows.push_back(command_row<SendArgs>("desktop_notification_send", kEveryWindowAndMain, Runs::Worker, {},
                                       [](App& app, Invocation& call, SendArgs& a) {
                                         // The callback can run on the dispatcher thread after
                                         // this lambda has returned, so it holds its own copy of
                                         // later and does not touch call, app or a.
                                         auto later = command_interface::answer_later(call);
                                         desktop_notification_send(app, std::move(a.title), std::move(a.body),
                                                                   std::move(a.task_path), [later](base::Status sent) {
                                                                     // JSON null is the whole answer of a successful
                                                                     // send.
                                                                     if (sent) return later(base::Json(nullptr));
                                                                     later(std::unexpected(std::move(sent.error())));
                                                                   });
                                       }));
  return rows;
}

}  // namespace quarn::notifications
