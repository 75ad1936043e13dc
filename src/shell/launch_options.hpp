#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::shell {

// The executable's own options, answered before it opens a display or a bus, so that they work
// without a graphical session and while an instance runs (which would otherwise get the launch).
inline constexpr std::string_view kHelpOption = "--help";
inline constexpr std::string_view kVersionOption = "--version";

// What to print for the first --help or --version among the arguments after the program name
// (none after "--"); none when neither is there and the program goes on.
std::optional<std::string> early_answer(const std::vector<std::string_view>& args);

// Why no display opened, from the values of DISPLAY and WAYLAND_DISPLAY (nullptr when unset): it
// names the variables that name no display and the displays that could not be opened.
std::string no_display_error(const char* display, const char* wayland_display);

}  // namespace quarn::shell
