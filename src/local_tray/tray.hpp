#pragma once

// The tray icon that summarises local execution.

#include <functional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "local_tray/indicator.hpp"
#include "local_tray/status_loop.hpp"
#include "shell/app.hpp"

namespace quarn::local_tray {

inline constexpr std::string_view kTrayIconId = "quarn-local";
inline constexpr std::string_view kStatusItemId = "local-status";
inline constexpr std::string_view kOpenItemId = "open-quarn";
inline constexpr std::string_view kQuitItemId = "quit-quarn";

// What the tray is built with; the defaults are the program's.
struct TrayOptions {
  Pause pause;            // the runtime's timers when empty
  SummarySource summary;  // local_runner::local_summary when empty
  std::span<const char* const> libraries = kIndicatorLibraries;
};

// Builds the tray icon and its menu and starts its status loop. UI thread, during start-up.
// The first step that fails is reported and nothing after it is built.
base::Status setup(shell::App& app);
base::Status setup(shell::App& app, TrayOptions options);

// The menu's handler, on the UI thread, with the chosen entry's identifier.
void on_tray_menu(const shell::App& app, std::string_view id);

// Whether the tray icon `quarn-local` exists. Once built it lasts for the process.
bool tray_icon_exists(const shell::App& app);

// Whether it exists and a tray on the desktop shows it; this changes as panels come and go.
bool tray_icon_shown(const shell::App& app);

enum class TrayPresence { Shown, Unknown, Absent };
// tray_icon_shown(), but Unknown while the desktop has not yet answered whether it shows the
// icon; Absent without an icon.
TrayPresence tray_presence(const shell::App& app);
// Runs then on the UI thread once the desktop has answered, at once when it has. UI thread.
void when_tray_presence_known(std::function<void()> then);

}  // namespace quarn::local_tray
