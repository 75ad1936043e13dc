#include "commands/commands.hpp"

#include "commands/auth.hpp"
#include "commands/child_windows.hpp"
#include "commands/window_ready.hpp"

namespace quarn::commands {

std::vector<command_rows::CommandRow> window_command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<command_rows::CommandRow> rows;
  rows.push_back({"open_external", command_rows::Runs::Inline, {}, {{"url", command_rows::ArgKind::Text}},
                  [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                    open_external(app, a.text(0), std::move(call.responder));
                  }});
  rows.push_back({"open_child_window", command_rows::Runs::Inline, {}, {{"path", command_rows::ArgKind::Text}},
                  [](App& app, Invocation& call, command_rows::CommandArgs& a) { command_rows::answer(call, open_child_window(app, a.text(0))); }});
  rows.push_back({"start_desktop_auth", command_rows::Runs::Inline, {}, {}, [](App& app, Invocation& call, command_rows::CommandArgs&) {
                    command_rows::answer(call, start_desktop_auth(app, app.state<AuthState>()));
                  }});
  rows.push_back({"desktop_window_ready", command_rows::Runs::Inline, {}, {{"background", command_rows::ArgKind::Text, command_rows::Need::Optional}},
                  [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                    command_rows::answer(call, desktop_window_ready(app, call.window, a.optional_text(0)));
                  }});
  return rows;
}

}  // namespace quarn::commands
