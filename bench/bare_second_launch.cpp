// The second-launch benchmark's floor: the least a GTK program does to reach a running instance.
// It opens the display, makes one call on the session bus (a Ping of the bus name the running
// instance owns, answered by that instance) and ends with status 0.
//
//   bare_second_launch <bus name>
//
// Built a second time as bare_second_launch_webkit, which also loads WebKitGTK as the shell does:
// the share of the shell's time that is the engine's libraries alone.

#include <cstdio>

#include <gio/gio.h>
#include <gtk/gtk.h>
#ifdef QUARN_BARE_LOAD_WEBKIT
#include <webkit2/webkit2.h>
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_second_launch <bus name>\n");
    return 2;
  }
#ifdef QUARN_BARE_LOAD_WEBKIT
  // One call, so that the linker keeps the library.
  if (webkit_get_major_version() == 0) return 1;
#endif
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_second_launch: cannot open the display\n");
    return 1;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "bare_second_launch: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, argv[1], "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                                G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "bare_second_launch: the call failed: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_variant_unref(reply);
  g_object_unref(bus);
  return 0;
}
