#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace quarn::base {

// Fills bytes from the kernel's random source: 0, or the errno of its failure.
int fill_random(std::span<std::uint8_t> bytes);

// 32 bytes from the kernel's random source as 64 lower-case hex digits.
Result<std::string> random_token();

}  // namespace quarn::base
