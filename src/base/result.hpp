#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::base {

// Failures travel as display texts.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
// Fixed texts are string_view constants; the const char* form keeps literals unambiguous.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
inline std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace quarn::base
