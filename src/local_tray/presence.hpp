#pragma once

// Whether anything on the desktop shows the tray icon. An indicator that nothing shows leaves the
// user no way back to a minimized window, so closing the window quits instead.

#include <gio/gio.h>

#include <functional>

#include "local_tray/indicator.hpp"

namespace quarn::local_tray {

// Made before the indicator, so that the library's fallback icon is followed from its first
// moment. UI thread, once.
void prepare_presence(const IndicatorLibrary& library);

// Follows indicator from now on: the status notifier watcher that took it, whether that watcher
// has a host, and the fallback icon's embedding. UI thread, once, after prepare_presence.
void follow_presence(void* indicator, GDBusConnection* bus);

// True while a tray host or an embedding system tray shows the icon. Any thread.
bool presence_shown();

// False until the desktop has said whether its watcher has a host: from the start until the
// watcher's answer, and again while a later question waits for one. Any thread.
bool presence_known();

// Runs then once presence_known(), at once when it already is. UI thread.
void when_presence_known(std::function<void()> then);

}  // namespace quarn::local_tray
