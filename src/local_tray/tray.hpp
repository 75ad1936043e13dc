#pragma once

// The tray icon that summarises local execution.

#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace quarn::local_tray {

inline constexpr std::string_view kTrayIconId = "quarn-local";

// Builds the tray icon and its menu and starts its status loop. UI thread, during start-up.
base::Status setup(shell::App& app);

// Whether the tray icon `quarn-local` exists. UI thread.
bool tray_icon_exists(const shell::App& app);

}  // namespace quarn::local_tray
