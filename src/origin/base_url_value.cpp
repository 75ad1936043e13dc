/*
 * Reads the base URL's variable and prepares it for display. Every reader goes through
 * usable_value, and text meant for people then passes through hide_credentials.
 */
#include "origin/base_url_value.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace quarn::origin {

namespace {

constexpr std::string_view kHiddenCredentials = "***";

}  // namespace

std::optional<std::string_view> usable_value(const char* env_value) {
  if (env_value == nullptr || !base::is_valid_utf8(env_value)) return std::nullopt;
  std::string_view text = base::trim_white_space(env_value);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return text;
}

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

std::optional<std::string> base_url_setting_from(const char* env_value) {
  auto text = usable_value(env_value);
  if (!text) return std::nullopt;
  return hide_credentials(*text);
}

std::optional<std::string> base_url_setting() { return base_url_setting_from(std::getenv(kBaseUrlVariable)); }

}  // namespace quarn::origin
