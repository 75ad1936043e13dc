#include "app/run_events.hpp"

#include "commands/web_settings.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_tray/tray.hpp"

namespace quarn::app {

void on_run_event(const shell::App& app, shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  switch (event.kind()) {
    case Kind::ExitRequested:
      if (app.state<lifecycle::LocalTrayState>().exit_allowed.load()) return;
      event.prevent();
      lifecycle::request_quit(app, event.exit_code().value_or(0));
      return;
    case Kind::CloseRequested:
      if (event.label() != commands::kMainLabel) return;
      event.prevent();
      // A minimized window that no tray leads back to would be lost: quit instead.
      if (!local_tray::tray_icon_shown(app)) return lifecycle::request_quit(app, 0);
      if (auto main = app.window(std::string(commands::kMainLabel))) (void)main->put_away();
      return;
    default:
      return;
  }
}

void on_second_instance(const shell::App& app, const std::vector<std::string>&, const std::string&,
                        const std::string& activation_token) {
  lifecycle::show_main(app, activation_token);
}

}  // namespace quarn::app
