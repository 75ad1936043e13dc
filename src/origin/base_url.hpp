#pragma once

#include <string>
#include <string_view>

namespace quarn::origin {

// The hosted web application's base URL: QUARN_DESKTOP_URL trimmed of Unicode white space and
// of every trailing "/", else the built-in default origin. Read afresh at every call; callers
// parse it and report the parser's text.
std::string base_url();

// The same rule applied to a given value (nullptr when the variable is unset).
std::string base_url_from(const char* env_value);

// What start-up says when the base URL forms no URL: where the value came from (the variable and
// its value as set, any credentials hidden, or the built-in origin), then the parser's text, and
// for the variable what a valid value looks like.
std::string base_url_error(std::string_view parser_error);
std::string base_url_error_from(const char* env_value, std::string_view parser_error);

}  // namespace quarn::origin
