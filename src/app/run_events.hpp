#pragma once

// What the running shell does when the desktop asks it to close or end, and on a second launch.

#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/run_event.hpp"

namespace quarn::app {

// Every run event, on the UI thread: exits wait at the quit gate, and closing the main window
// puts it away (minimized, or hidden on Wayland) while a tray shows the icon or the desktop has
// not yet said whether one does, and quits through the gate once it is known that none does.
void on_run_event(const shell::App& app, shell::RunEvent& event);

// A second launch, on the single-instance facility's bus thread, after the deep-link facility
// has taken its link: brings the main window to the front with the launch's activation token
// ("" when its launcher gave none).
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& activation_token = {});

}  // namespace quarn::app
