// Bodies whose subsystems have not landed yet. Each answers that it is missing, so a page
// never mistakes a stub for success; the subsystem that brings the real body removes its stub.

#include <string_view>

#include "app/command_bodies.hpp"

namespace quarn {

namespace {

constexpr std::string_view kNotAvailable = " is not available in this build";
constexpr std::string_view kNoUpdate = "No update is available";

std::unexpected<std::string> missing(std::string_view command) {
  return base::fail(std::string(command) + std::string(kNotAvailable));
}

}  // namespace

}  // namespace quarn

namespace quarn::updates {

namespace {

// Without a check loop nothing is ever found, so the first refusal of both commands applies.
base::Result<UpdateStatus> refuse_without_update(shell::App app, std::string_view command) {
  auto& state = app.state<DesktopUpdateState>();
  auto pending = state.pending_update.lock();
  if (pending.poisoned()) update_state_poisoned();
  if (!pending->found_update) return base::fail(std::string(kNoUpdate));
  return missing(command);
}

}  // namespace

base::Result<UpdateStatus> desktop_update_download(shell::App app) {
  return refuse_without_update(std::move(app), "desktop_update_download");
}

base::Result<UpdateStatus> desktop_update_install(shell::App app) {
  return refuse_without_update(std::move(app), "desktop_update_install");
}

}  // namespace quarn::updates

namespace quarn::notifications {

base::Result<base::Json> desktop_notification_permission(shell::App, bool) {
  return missing("desktop_notification_permission");
}

base::Status desktop_notification_send(shell::App, std::string, std::string, std::optional<std::string>) {
  return missing("desktop_notification_send");
}

// Without the notification module no link is a notification link.
bool handle_deep_link(const shell::App&, const base::Url&) { return false; }

}  // namespace quarn::notifications
