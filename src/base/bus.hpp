#pragma once

// A D-Bus connection of our own.

#include <expected>
#include <string>

#include <gio/gio.h>

#include "base/glib_holders.hpp"

namespace quarn::base {

// A new connection to the message bus at address, or to the session bus when address is empty:
// not GLib's shared one, so its signals, objects and closing concern no one else in the
// process, and its closing never ends the process.
std::expected<GRef<GDBusConnection>, GErrorPtr> connect_private_bus(const std::string& address = {});

}  // namespace quarn::base
