/*
 * Ties four page commands to the functions that carry them out. The router finds a row by its
 * name, fills the row's argument struct through fields(), and runs the body only when that reading
 * succeeds. All four rows run inline on the UI thread, so a body that blocks would freeze the
 * windows.
 */
#include "commands/window_rows.hpp"

#include "commands/auth.hpp"
#include "commands/child_windows.hpp"
#include "commands/window_ready.hpp"

namespace quarn::commands {

using command_interface::answer;
using command_interface::ArgField;
using command_interface::command_row;
using command_interface::CommandRow;
using command_interface::GrantedBy;
using command_interface::NoArgs;
using command_interface::Runs;

namespace {

// Shared by all the rows below, so a change here changes the grant of all four commands at once.
const GrantedBy kEveryWindow{"remote-staging"};

struct OpenExternalArgs {
  std::string url;
  static std::vector<ArgField<OpenExternalArgs>> fields() { return {{"url", &OpenExternalArgs::url}}; }
};

struct OpenChildWindowArgs {
  std::string path;
  static std::vector<ArgField<OpenChildWindowArgs>> fields() { return {{"path", &OpenChildWindowArgs::path}}; }
};

struct WindowReadyArgs {
  // Without a colour, desktop_window_ready skips storing and repainting and goes straight to the
  // reveal.
  std::optional<std::string> background;
  static std::vector<ArgField<WindowReadyArgs>> fields() { return {{"background", &WindowReadyArgs::background}}; }
};

}  // namespace

std::vector<CommandRow> window_command_rows() {
  using shell::App;
  using shell::Invocation;
  // A name here must also differ from those of the other subsystems' rows, since Router treats a
  // duplicate as a fatal error.
  std::vector<CommandRow> rows;
  rows.push_back(command_row<OpenExternalArgs>("open_external", kEveryWindow, Runs::Inline, {},
                                               [](App& app, Invocation& call, OpenExternalArgs& a) {
                                                 // The responder leaves the call here, so answering
                                                 // passes to open_external and this body must not
                                                 // answer as well.
                                                 open_external(app, a.url, std::move(call.responder));
                                               }));
  rows.push_back(command_row<OpenChildWindowArgs>("open_child_window", kEveryWindow, Runs::Inline, {},
                                                  [](App& app, Invocation& call, OpenChildWindowArgs& a) {
                                                    answer(call, open_child_window(app, a.path));
                                                  }));
  rows.push_back(command_row<NoArgs>("start_desktop_auth", kEveryWindow, Runs::Inline, {},
                                     [](App& app, Invocation& call, NoArgs&) {
                                       answer(call, start_desktop_auth(app, app.state<AuthState>()));
                                     }));
  rows.push_back(command_row<WindowReadyArgs>("desktop_window_ready", kEveryWindow, Runs::Inline, {},
                                              [](App& app, Invocation& call, WindowReadyArgs& a) {
                                                // The calling window matters: a child's report may
                                                // recolour all windows, but only the main window's
                                                // leads to the reveal. A text such as "#12345" has
                                                // six characters instead of seven, so it fails
                                                // before anything is stored or shown.
                                                answer(call, desktop_window_ready(app, call.window,
                                                                                  std::move(a.background)));
                                              }));
  return rows;
}

}  // namespace quarn::commands
