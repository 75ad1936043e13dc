/*
 * Lists the window and sign-in commands a page can call, each as a row that ties a name and its
 * arguments to a function of this namespace. The index a body passes to CommandArgs is the
 * argument's place in its row, so the two must change together.
 */
#include "commands/commands.hpp"

#include "commands/auth.hpp"
#include "commands/child_windows.hpp"
#include "commands/window_ready.hpp"

namespace quarn::commands {

using command_rows::answer;
using command_rows::ArgKind;
using command_rows::CommandArgs;
using command_rows::CommandRow;
using command_rows::Need;
using command_rows::Runs;

std::vector<CommandRow> window_command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<CommandRow> rows;
  rows.push_back({"open_external", Runs::Inline, {}, {{"url", ArgKind::Text}},
                  [](App& app, Invocation& call, CommandArgs& a) {
                    // The responder moves on with the request, because the answer comes after this
                    // body has returned.
                    open_external(app, a.text(0), std::move(call.responder));
                  }});
  rows.push_back({"open_child_window", Runs::Inline, {}, {{"path", ArgKind::Text}},
                  [](App& app, Invocation& call, CommandArgs& a) { answer(call, open_child_window(app, a.text(0))); }});
  // The first {} is the lane, which matters only for Runs::Lane; the second is the empty argument
  // list.
  rows.push_back({"start_desktop_auth", Runs::Inline, {}, {}, [](App& app, Invocation& call, CommandArgs&) {
                    answer(call, start_desktop_auth(app, app.state<AuthState>()));
                  }});
  rows.push_back({"desktop_window_ready", Runs::Inline, {}, {{"background", ArgKind::Text, Need::Optional}},
                  [](App& app, Invocation& call, CommandArgs& a) {
                    answer(call, desktop_window_ready(app, call.window, a.optional_text(0)));
                  }});
  return rows;
}

}  // namespace quarn::commands
