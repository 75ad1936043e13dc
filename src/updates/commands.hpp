#pragma once

// The self-update page commands.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "command_interface/row.hpp"
#include "shell/app.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

base::Result<UpdateStatus> desktop_update_download(shell::App app);
base::Result<UpdateStatus> desktop_update_install(shell::App app);

// The status as the page reads it: the same bytes as to_json's value, written straight to text.
std::string status_text(const UpdateStatus& status);

// The rows of the update commands.
std::vector<command_interface::CommandRow> command_rows();

}  // namespace quarn::updates
