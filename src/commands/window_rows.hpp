#pragma once

// The page commands of sign-in, child windows and links, and window readiness.

#include <vector>

#include "command_interface/row.hpp"

namespace quarn::commands {

std::vector<command_interface::CommandRow> window_command_rows();

}  // namespace quarn::commands
