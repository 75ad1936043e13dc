#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/gtk_window.hpp"

namespace quarn::shell {

// The flags a window-state store records and restores.
struct StateFlags {
  static constexpr std::uint32_t SIZE = 1;
  static constexpr std::uint32_t POSITION = 2;
  static constexpr std::uint32_t MAXIMIZED = 4;
  static constexpr std::uint32_t VISIBLE = 8;
  static constexpr std::uint32_t DECORATIONS = 16;
  static constexpr std::uint32_t FULLSCREEN = 32;
  static constexpr std::uint32_t ALL = 63;
};
// Every flag but VISIBLE: a saved state never shows or hides a window.
inline constexpr std::uint32_t kWindowStateFlags = 55;
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// What is known of one window; a field is absent when it was never seen or is outside the flags.
struct WindowGeometry {
  std::optional<int> width, height;  // inner size, logical pixels
  std::optional<int> x, y;           // outer position
  std::optional<bool> maximized;
  std::optional<bool> visible;
  std::optional<bool> decorated;
  std::optional<bool> fullscreen;
  bool operator==(const WindowGeometry&) const = default;
};

// By window label.
using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// Keeps only the fields that flags name.
WindowGeometry masked(WindowGeometry geometry, std::uint32_t flags);

// Reads a state file's text. Never fails: a text that is not JSON, not an object, or holds
// values of other shapes yields what is usable of it (nothing, for a foreign file).
WindowStates parse_window_states(std::string_view text, std::uint32_t flags);
// The file's text: an object by label, each holding only the fields that flags name.
std::string serialize_window_states(const WindowStates& states, std::uint32_t flags);

// The window-state facility: restores each window by its label when it is built and saves the
// states when a window closes or the application exits. Windows are reached through the web-view
// hook of the GTK platform (see wrap), so every window built by the platform takes part.
class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  // Loads file now; a missing, unreadable, corrupt or foreign file counts as empty.
  static std::shared_ptr<WindowState> create(std::filesystem::path file, std::uint32_t flags = kWindowStateFlags);
  // The file ".window-state.json" in the platform's configuration directory; fails only when
  // there is no configuration directory.
  static base::Result<std::shared_ptr<WindowState>> for_platform(Platform& platform,
                                                                 std::uint32_t flags = kWindowStateFlags);

  // A web-view hook that runs inner (may be empty), then follows the view's window: restores it
  // before it is first shown and records it until it is destroyed, writing the file then.
  // Install it with GtkPlatform::set_web_view_hook(state->wrap(bridge_hook)).
  WebViewHook wrap(WebViewHook inner);
  // The same without an inner hook, for GtkPlatform::add_web_view_hook.
  WebViewHook hook() { return wrap(nullptr); }

  // Applies the saved state of window's label (never shows or hides it). UI thread.
  void restore(const std::string& label, GtkWindow* window);
  // Records window's current state under label (only while it is mapped). UI thread.
  void record(const std::string& label, GtkWindow* window);
  // Writes every known state to the file, atomically (a temporary file renamed over it).
  base::Status save();

  std::optional<WindowGeometry> saved(std::string_view label) const;
  const std::filesystem::path& file() const { return file_; }
  std::uint32_t flags() const { return flags_; }

 private:
  WindowState(std::filesystem::path file, std::uint32_t flags);
  void follow(const std::string& label, GtkWindow* window);

  const std::filesystem::path file_;
  const std::uint32_t flags_;
  mutable std::mutex mutex_;
  WindowStates states_;
};

}  // namespace quarn::shell
