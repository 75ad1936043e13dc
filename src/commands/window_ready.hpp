#pragma once

// The launch reveal of the hidden main window and the remembered window background.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quarn::commands {

// Set until the main window has been revealed once; never set again.
struct LaunchReveal {
  std::atomic<bool> pending{true};
};

inline constexpr std::string_view kBackgroundFileName = "window-background";
inline constexpr std::string_view kInvalidBackground = "background must be #rrggbb";
inline constexpr std::chrono::milliseconds kRevealAfterLoad{1500};
inline constexpr std::chrono::milliseconds kRevealAfterSetup{6000};

// "#rrggbb" in either letter case, white space around it allowed; always opaque.
std::optional<shell::Rgba> parse_hex(std::string_view text);

// <local data dir>/window-background, none when there is no local data directory.
std::optional<std::filesystem::path> background_path(const shell::App& app);

// Writes text as the whole file unless the file already holds it (white space around it
// aside). The new content replaces the old one atomically. Failures are dropped.
void store_background(const std::filesystem::path& path, std::string_view text);

// Shows and focuses the main window the first time it is called in this process. UI thread.
void reveal(const shell::App& app);

// Posts reveal to the UI thread once delay has passed; returns at once.
void reveal_after(const shell::App& app, std::chrono::steady_clock::duration delay);

// The main window's page-load hook: every finished load starts its own reveal timer.
void on_main_page_load(const shell::App& app, shell::PageLoadEvent event);

// The page reports that it is ready, optionally with its background colour "#rrggbb".
base::Status desktop_window_ready(shell::App app, std::shared_ptr<shell::Window> window,
                                  std::optional<std::string> background);
// The stored window background, applied to every window when it is built.
std::optional<shell::Rgba> saved_background(shell::App app);

}  // namespace quarn::commands
