#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_link.hpp"

namespace quarn::manifest {

// The fallback page as served, its redirects naming default_origin().
const std::string& fallback_page();

// What the shell's content origin answers for a request path. The page is the only asset and
// every other path falls back to it; the path is never looked up on the file system.
const std::string& asset_for_path(std::string_view path);

inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;

// The default window icon: RGBA, alpha not premultiplied, rows top to bottom.
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba();

// The application's icon as the PNG files of icons/, one per size, smallest first: what the
// desktop shows for the entry the deep-link facility writes.
std::vector<shell::DesktopIcon> desktop_icons();

}  // namespace quarn::manifest
