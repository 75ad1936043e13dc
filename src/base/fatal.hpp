#pragma once

#include <string_view>

namespace quarn::base {

// A programming error that no caller can recover from: writes text as one line to standard
// error and aborts the process.
[[noreturn]] void fatal_error(std::string_view text);

}  // namespace quarn::base
