#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quarn::shell {

// The label of the main window.
inline constexpr std::string_view kMainLabel = "main";

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct Size {
  double width = 0, height = 0;
};

enum class PageLoadEvent { Started, Finished };

class Window;

// Everything a top-level web-view window is built from. The layer has no file drag-and-drop
// handling of its own: a drop reaches the page as WebKit delivers it.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool visible = true;
  std::optional<std::string> user_agent;
  // Run in the top-level document only, before the page's own scripts, after the bridge bundle.
  std::vector<std::string> init_scripts;
  // Called on the UI thread with the window and the URL of the load.
  std::function<void(Window&, PageLoadEvent, const std::string& url)> on_page_load;
  std::optional<Rgba> window_background;
  std::optional<Rgba> webview_background;
};

// A top-level window and its only web view. label() and url() may be read from any thread;
// every other operation must run on the UI thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // The address of the page shown now: the URL the current document committed with, followed
  // through its same-document moves (history.pushState, replaceState, a new fragment). ""
  // before the first commit.
  virtual std::string url() const = 0;
  // The URL the current document committed with, what a page's call is judged by: same-document
  // moves cannot change its origin, and no provisional target ever stands in for it.
  virtual std::string committed_url() const { return url(); }

  virtual base::Status navigate(const std::string& url) = 0;
  // Evaluates script in the page; the callback gets the result as JSON text, or the error.
  virtual void eval(const std::string& script, std::function<void(base::Result<std::string>)> done) = 0;
  virtual base::Result<bool> is_focused() = 0;
  virtual base::Result<bool> is_visible() = 0;
  virtual base::Result<bool> is_minimized() = 0;
  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  virtual base::Status minimize() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status set_focus() = 0;
  // The focus with an activation token the desktop gave for it (a launcher's, a notification
  // service's): where the desktop prevents focus stealing, only such a request takes the focus.
  // An empty token asks as set_focus() does.
  virtual base::Status set_focus_activated(const std::string& token) {
    (void)token;
    return set_focus();
  }
  // Takes the window off the screen so that show(), unminimize() and a focus request bring it
  // back: minimizes it where the desktop can restore a minimized window.
  virtual base::Status put_away() { return minimize(); }
  virtual base::Status close() = 0;
  virtual base::Status set_background(Rgba window_colour, Rgba webview_colour) = 0;
  virtual base::Result<Size> inner_size() = 0;
};

}  // namespace quarn::shell
