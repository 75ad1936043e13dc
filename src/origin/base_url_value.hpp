#pragma once

// How the base URL's variable is read, apart from the built-in origin: what needs only the
// variable (a page that shows its value) links no origin of its own.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::origin {

inline constexpr const char* kBaseUrlVariable = "QUARN_DESKTOP_URL";

// The variable's value trimmed, when it is one base_url takes.
std::optional<std::string_view> usable_value(const char* env_value);

// The text with what stands before the last "@" of its authority masked: the value may not
// parse, so the masking is by characters, and it hides a password however the rest is malformed.
std::string hide_credentials(std::string_view text);

// The variable's value as base_url takes it, with any credentials hidden; none when base_url
// uses the built-in origin. For texts that tell a person what to check.
std::optional<std::string> base_url_setting();
std::optional<std::string> base_url_setting_from(const char* env_value);

}  // namespace quarn::origin
