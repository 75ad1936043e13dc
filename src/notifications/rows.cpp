#include <string_view>

#include "notifications/commands.hpp"

namespace quarn::notifications {

namespace {

constexpr std::string_view kNotificationSettings = "Open your system notification settings to allow notifications.";

}  // namespace

std::vector<command_rows::CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<command_rows::CommandRow> rows;
  rows.push_back({"desktop_notification_settings", command_rows::Runs::Inline, {}, {}, [](App&, Invocation& call, command_rows::CommandArgs&) {
                    call.responder.err(std::string(kNotificationSettings));
                  }});
  rows.push_back({"desktop_notification_permission", command_rows::Runs::Worker, {}, {{"request", command_rows::ArgKind::Flag}},
                  [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                    command_rows::answer(call, desktop_notification_permission(app, a.flag(0)));
                  }});
  rows.push_back({"desktop_notification_send",
                  command_rows::Runs::Worker,
                  {},
                  {{"title", command_rows::ArgKind::Text}, {"body", command_rows::ArgKind::Text}, {"taskPath", command_rows::ArgKind::Text, command_rows::Need::Optional}},
                  [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                    auto title = a.text(0);
                    auto body = a.text(1);
                    command_rows::answer(call, desktop_notification_send(app, std::move(title), std::move(body), a.optional_text(2)));
                  }});
  return rows;
}

}  // namespace quarn::notifications
