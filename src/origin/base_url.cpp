#include "origin/base_url.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "origin/default_origin.hpp"

namespace quarn::origin {

namespace {

constexpr const char* kVariable = "QUARN_DESKTOP_URL";
constexpr std::string_view kHiddenCredentials = "***";
constexpr std::string_view kValidValueHint = "; it takes an absolute URL such as https://host:port";

// The variable's value trimmed, when it is one base_url takes.
std::optional<std::string_view> usable_value(const char* env_value) {
  if (env_value == nullptr || !base::is_valid_utf8(env_value)) return std::nullopt;
  std::string_view text = base::trim_white_space(env_value);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return text;
}

// The text with what stands before the last "@" of its authority masked: the value did not parse,
// so the masking is by characters, and it hides a password however the rest is malformed.
std::string hide_credentials(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  auto start = text.find_first_not_of("/\\", colon + 1);
  if (start == std::string_view::npos) return std::string(text);
  auto end = text.find_first_of("/\\?#", start);
  auto at = text.substr(start, end == std::string_view::npos ? end : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(kHiddenCredentials) + std::string(text.substr(start + at));
}

std::string json_quoted(std::string_view text) { return base::to_json_text(base::Json(std::string(text))); }

}  // namespace

std::string base_url_from(const char* env_value) {
  if (auto text = usable_value(env_value)) return std::string(*text);
  return std::string(default_origin());
}

std::string base_url() { return base_url_from(std::getenv(kVariable)); }

std::optional<std::string> base_url_setting_from(const char* env_value) {
  auto text = usable_value(env_value);
  if (!text) return std::nullopt;
  return hide_credentials(*text);
}

std::optional<std::string> base_url_setting() { return base_url_setting_from(std::getenv(kVariable)); }

std::string base_url_error_from(const char* env_value, std::string_view parser_error) {
  if (!usable_value(env_value)) {
    return "invalid built-in origin " + json_quoted(default_origin()) + ": " + std::string(parser_error);
  }
  return std::string("invalid ") + kVariable + " " + json_quoted(hide_credentials(env_value)) + ": " +
         std::string(parser_error) + std::string(kValidValueHint);
}

std::string base_url_error(std::string_view parser_error) {
  return base_url_error_from(std::getenv(kVariable), parser_error);
}

}  // namespace quarn::origin
