// The notification module has not landed yet: its commands answer that they are missing, so a
// page never mistakes a stub for success; the real bodies replace this file.

#include <string_view>

#include "notifications/commands.hpp"

namespace quarn::notifications {

namespace {

constexpr std::string_view kNotAvailable = " is not available in this build";

std::unexpected<std::string> missing(std::string_view command) {
  return base::fail(std::string(command) + std::string(kNotAvailable));
}

}  // namespace

base::Result<base::Json> desktop_notification_permission(shell::App, bool) {
  return missing("desktop_notification_permission");
}

base::Status desktop_notification_send(shell::App, std::string, std::string, std::optional<std::string>) {
  return missing("desktop_notification_send");
}

// Without the notification module no link is a notification link.
bool handle_deep_link(const shell::App&, const base::Url&) { return false; }

}  // namespace quarn::notifications
