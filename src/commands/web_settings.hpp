#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/identity.hpp"
#include "shell/window.hpp"

namespace quarn::commands {

// The user agent of every web view, main and child windows alike. The platform text is fixed,
// whatever system it runs on.
std::string_view desktop_user_agent();

// Injected into the top-level document of every page of the main and child windows: hands
// window.open calls to open_external or open_child_window.
std::string_view page_bridge_script();

inline constexpr std::string_view kWindowTitle = base::kProductName;
using shell::kMainLabel;

// The hidden main window on the given page.
shell::WindowSpec main_window_spec(std::string url, std::optional<shell::Rgba> background,
                                   std::function<void(shell::Window&, shell::PageLoadEvent, const std::string&)> on_page_load);

// A child window, shown at once, on the given page.
shell::WindowSpec child_window_spec(std::string label, std::string url, std::optional<shell::Rgba> background);

}  // namespace quarn::commands
