#pragma once

// The notification page commands and the notification links among the deep links.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "command_interface/row.hpp"
#include "notifications/client.hpp"
#include "shell/app.hpp"

namespace quarn::notifications {

// Asynchronous bodies, run on a runtime worker. A send holds no thread while the service takes
// its time: done gets the answer once the service has answered Notify or failed to in time.
base::Result<base::Json> desktop_notification_permission(shell::App app, bool request);
using SendDone = std::function<void(base::Status)>;
void desktop_notification_send(shell::App app, std::string title, std::string body,
                               std::optional<std::string> task_path, SendDone done);
// The same through a given client (the session bus's in the program).
void send_through(NotificationClient& client, shell::App app, std::string title, std::string body,
                  std::optional<std::string> task_path, SendDone done);
// The rows of the notification commands.
std::vector<command_interface::CommandRow> command_rows();

// Answers whether url was a notification link, and then handles it.
bool handle_deep_link(const shell::App& app, const base::Url& url);

// Takes the notifications' icon name, the running executable's file name, for the rest of the
// run; called at start, as once a package upgrade has replaced the file the running program
// reads as "<name> (deleted)".
void take_icon_name();

// What the page's notification becomes: the one "Open task" action only with a task.
Notification notification_for(const std::string& title, const std::string& body, bool with_task);

}  // namespace quarn::notifications
