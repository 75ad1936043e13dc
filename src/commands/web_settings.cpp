/*
 * Builds the specs for the application's two kinds of window. Both start from one common spec
 * holding the title, user agent, injected script and background, then add their own sizes and
 * visibility. The main window starts hidden and carries the caller's page-load hook; a child is
 * visible from the start and is given no hook here.
 */
#include "commands/web_settings.hpp"

namespace quarn::commands {

// scripts/window_open.js, embedded at build time: window.open through the page bridge's
// window.desktopBridge.core.invoke.
extern const std::string_view kPageBridgeScript;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15 "
    "QuarnDesktop/0.1.2";


constexpr shell::Size kMainSize{1280, 820};
constexpr shell::Size kMainMinSize{900, 600};
constexpr shell::Size kChildSize{1180, 780};
constexpr shell::Size kChildMinSize{700, 500};

shell::WindowSpec common_spec(std::string label, std::string url, std::optional<shell::Rgba> background) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = std::string(kWindowTitle);
  spec.user_agent = std::string(kUserAgent);
  spec.init_scripts = {std::string(kPageBridgeScript)};
  spec.window_background = background;
  // The same optional colour goes to the window and to the web view inside it, so the two layers
  // agree while a page has yet to paint.
  spec.webview_background = background;
  return spec;
}

}  // namespace

std::string_view desktop_user_agent() { return kUserAgent; }

std::string_view page_bridge_script() { return kPageBridgeScript; }

shell::WindowSpec main_window_spec(std::string url, std::optional<shell::Rgba> background,
                                   std::function<void(shell::Window&, shell::PageLoadEvent, const std::string&)> on_page_load) {
  auto spec = common_spec(std::string(kMainLabel), std::move(url), background);
  spec.inner_size = kMainSize;
  spec.min_inner_size = kMainMinSize;
  // reveal shows this window later, for instance when desktop_window_ready is called from the
  // window labelled kMainLabel.
  spec.visible = false;
  spec.on_page_load = std::move(on_page_load);
  return spec;
}

shell::WindowSpec child_window_spec(std::string label, std::string url, std::optional<shell::Rgba> background) {
  auto spec = common_spec(std::move(label), std::move(url), background);
  spec.inner_size = kChildSize;
  spec.min_inner_size = kChildMinSize;
  spec.visible = true;
  return spec;
}

}  // namespace quarn::commands
