#include "origin/base_url.hpp"

#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "origin/default_origin.hpp"

namespace quarn::origin {

std::string base_url_from(const char* env_value) {
  if (env_value != nullptr && base::is_valid_utf8(env_value)) {
    std::string_view text = base::trim_white_space(env_value);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (!text.empty()) return std::string(text);
  }
  return std::string(default_origin());
}

std::string base_url() { return base_url_from(std::getenv("QUARN_DESKTOP_URL")); }

}  // namespace quarn::origin
