#pragma once

#include "shell/app.hpp"

namespace quarn::updates {

// The update check loop, started once at start-up as a runtime task.
void run_update_loop(shell::App app);

}  // namespace quarn::updates
