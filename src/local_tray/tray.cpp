// No tray yet: start-up goes on without an icon, so closing the main window quits.
#include "local_tray/tray.hpp"

namespace quarn::local_tray {

base::Status setup(shell::App&) { return {}; }

bool tray_icon_exists(const shell::App&) { return false; }

}  // namespace quarn::local_tray
