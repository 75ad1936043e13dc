#pragma once

// The self-update page commands the router reaches besides desktop_update_status.

#include "base/result.hpp"
#include "shell/app.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

base::Result<UpdateStatus> desktop_update_download(shell::App app);
base::Result<UpdateStatus> desktop_update_install(shell::App app);

}  // namespace quarn::updates
