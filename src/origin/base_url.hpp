#pragma once

#include <string>

namespace quarn::origin {

// The hosted web application's base URL: QUARN_DESKTOP_URL trimmed of Unicode white space and
// of every trailing "/", else the built-in default origin. Read afresh at every call; callers
// parse it and report the parser's text.
std::string base_url();

// The same rule applied to a given value (nullptr when the variable is unset).
std::string base_url_from(const char* env_value);

}  // namespace quarn::origin
