/*
 * Opens a connection by address instead of asking GLib for its shared one; an empty address is
 * first resolved to that of the session bus. Either step can fail, and its GError goes to the
 * caller.
 */
#include "base/bus.hpp"

namespace quarn::base {

std::expected<GRef<GDBusConnection>, GErrorPtr> connect_private_bus(const std::string& address) {
  GError* error = nullptr;
  // Must live until the connection is made, as the call below borrows its text.
  GChars session;
  if (address.empty()) {
    session.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!session) return std::unexpected(GErrorPtr(error));
  }
  auto connection = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      session ? session.get() : address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) return std::unexpected(GErrorPtr(error));
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

}  // namespace quarn::base
