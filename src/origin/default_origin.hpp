#pragma once

#include <string_view>

namespace quarn::origin {

// The hosted web application's origin fixed at build time, e.g. "https://staging.quarn.app".
std::string_view default_origin();

// The host part of default_origin(), e.g. "staging.quarn.app".
std::string_view default_host();

}  // namespace quarn::origin
