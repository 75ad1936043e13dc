#pragma once

#include <expected>
#include <string>

namespace quarn::base {

// Failures travel as display texts.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace quarn::base
