#pragma once

#include <string_view>

namespace quarn::origin {

// The shell serves its own pages (the embedded fallback page) on this scheme; its origin is
// the only one that counts as a local page.
inline constexpr std::string_view kContentScheme = "quarn-app";
inline constexpr std::string_view kContentOrigin = "quarn-app://localhost";
// Where a window lands when it is built on the shell's own content.
inline constexpr std::string_view kContentStartUrl = "quarn-app://localhost/index.html";

}  // namespace quarn::origin
