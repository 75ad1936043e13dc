// The notification module has not landed yet: its commands answer that they are missing, so a
// page never mistakes a stub for success; the real bodies replace this file.

#include <string_view>

#include "notifications/commands.hpp"

namespace quarn::notifications {

namespace {

constexpr std::string_view kNotAvailable = " is not available in this build";

}  // namespace

base::Result<base::Json> desktop_notification_permission(shell::App, bool) {
  return base::fail("desktop_notification_permission" + std::string(kNotAvailable));
}

base::Status desktop_notification_send(shell::App, std::string, std::string, std::optional<std::string>) {
  return base::fail("desktop_notification_send" + std::string(kNotAvailable));
}

// Without the notification module no link is a notification link.
bool handle_deep_link(const shell::App&, const base::Url&) { return false; }

}  // namespace quarn::notifications
