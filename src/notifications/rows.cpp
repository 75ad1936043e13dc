#include <string_view>

#include "notifications/commands.hpp"

namespace quarn::notifications {

using command_rows::answer;
using command_rows::ArgKind;
using command_rows::CommandArgs;
using command_rows::CommandRow;
using command_rows::Need;
using command_rows::Runs;

namespace {

constexpr std::string_view kNotificationSettings = "Open your system notification settings to allow notifications.";

}  // namespace

std::vector<CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<CommandRow> rows;
  rows.push_back({"desktop_notification_settings", Runs::Inline, {}, {}, [](App&, Invocation& call, CommandArgs&) {
                    call.responder.err(std::string(kNotificationSettings));
                  }});
  rows.push_back({"desktop_notification_permission", Runs::Worker, {}, {{"request", ArgKind::Flag}},
                  [](App& app, Invocation& call, CommandArgs& a) {
                    answer(call, desktop_notification_permission(app, a.flag(0)));
                  }});
  rows.push_back({"desktop_notification_send",
                  Runs::Worker,
                  {},
                  {{"title", ArgKind::Text}, {"body", ArgKind::Text}, {"taskPath", ArgKind::Text, Need::Optional}},
                  [](App& app, Invocation& call, CommandArgs& a) {
                    auto title = a.text(0);
                    auto body = a.text(1);
                    auto later = command_rows::answer_later(call);
                    desktop_notification_send(app, std::move(title), std::move(body), a.optional_text(2),
                                              [later](base::Status sent) {
                                                if (sent) return later(base::Json(nullptr));
                                                later(std::unexpected(std::move(sent.error())));
                                              });
                  }});
  return rows;
}

}  // namespace quarn::notifications
