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
      switch (local_tray::tray_presence(app)) {
        case local_tray::TrayPresence::Absent:
          // A minimized window that no tray leads back to would be lost: quit instead.
          return lifecycle::request_quit(app, 0);
        case local_tray::TrayPresence::Unknown:
          // The desktop has not said yet whether its tray shows the icon: only its "no" quits.
          local_tray::when_tray_presence_known([app] {
            if (local_tray::tray_presence(app) == local_tray::TrayPresence::Absent) lifecycle::request_quit(app, 0);
          });
          break;
        case local_tray::TrayPresence::Shown:
          break;
      }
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
