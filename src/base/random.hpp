#pragma once

#include <string>

#include "base/result.hpp"

namespace quarn::base {

// 32 bytes from the kernel's random source as 64 lower-case hex digits.
Result<std::string> random_token();

}  // namespace quarn::base
