/*
 * Chooses the web application's base URL from the environment variable or the built-in origin, and
 * words the error for one that does not parse. Both paths ask usable_value, so the error blames
 * the source that was really used.
 */
#include "origin/base_url.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "origin/base_url_value.hpp"
#include "origin/default_origin.hpp"

namespace quarn::origin {

namespace {

constexpr std::string_view kValidValueHint = "; it takes an absolute URL such as https://host:port";

std::string json_quoted(std::string_view text) { return base::to_json_text(base::Json(std::string(text))); }

}  // namespace

std::string base_url_from(const char* env_value) {
  // Copied because the view points into the environment's own buffer.
  if (auto text = usable_value(env_value)) return std::string(*text);
  return std::string(default_origin());
}

std::string base_url() { return base_url_from(std::getenv(kBaseUrlVariable)); }

std::string base_url_error_from(const char* env_value, std::string_view parser_error) {
  if (!usable_value(env_value)) {
    return "invalid built-in origin " + json_quoted(default_origin()) + ": " + std::string(parser_error);
  }
  // Quotes the value as set, untrimmed, so stray spaces or slashes show up in the message.
  return std::string("invalid ") + kBaseUrlVariable + " " + json_quoted(hide_credentials(env_value)) + ": " +
         std::string(parser_error) + std::string(kValidValueHint);
}

std::string base_url_error(std::string_view parser_error) {
  return base_url_error_from(std::getenv(kBaseUrlVariable), parser_error);
}

}  // namespace quarn::origin
