#include "local_tray/presence.hpp"

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// For the class layout only: the library itself is opened at run time.
#include <libayatana-appindicator/app-indicator.h>

#include "base/glib_holders.hpp"
#include "base/guarded.hpp"

namespace quarn::local_tray {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// The bus's own reply timeout: a watcher still starting up answers late, and only its answer
// tells whether a host is there.
constexpr int kAskTimeoutMs = -1;

std::atomic<bool> g_connected{false};  // a watcher took the item
std::atomic<bool> g_host{false};       // the desktop's watcher has a host that draws items
std::atomic<bool> g_embedded{false};   // the library's fallback icon sits in a system tray
std::atomic<bool> g_known{false};      // the desktop has said whether its watcher has a host

// UI thread only.
GDBusConnection* g_bus = nullptr;
bool g_watch_resolved = false;  // whether the watcher is there is known
bool g_watcher_owned = false;
bool g_host_answered = false;   // the latest question about the host has its answer
unsigned g_asked = 0;  // answers to an earlier question are stale
std::vector<std::function<void()>> g_waiting;  // until the answer is known
GtkStatusIcon* (*g_library_fallback)(AppIndicator*) = nullptr;
void (*g_library_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

// Called whenever the answer may have become known, from the bus's callbacks: what waited for
// the answer must not unwind into them.
void settle() {
  const bool known = g_watch_resolved && (!g_watcher_owned || g_host_answered);
  g_known.store(known);
  if (!known) return;
  for (auto& then : std::exchange(g_waiting, {})) base::guarded("tray: a wait for the tray's presence", then);
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer asked) {
  GError* raw = nullptr;
  base::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  base::GErrorPtr error(raw);
  bool host = false;
  if (reply) {
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    base::GVariantPtr value(raw_value);
    host = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
  }
  if (GPOINTER_TO_UINT(asked) != g_asked) return;
  g_host.store(host);
  g_host_answered = true;
  settle();
}

// Asked again on every change the watcher signals, since not every watcher announces a host
// that leaves.
void ask_host() {
  unsigned asked = ++g_asked;
  if (!g_watcher_owned) {
    g_host.store(false);
    g_host_answered = true;
    return settle();
  }
  g_host_answered = false;
  settle();
  g_dbus_connection_call(g_bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr, on_host_answer,
                         GUINT_TO_POINTER(asked));
}

void on_embedded(GObject* icon, GParamSpec*, gpointer) {
  gboolean embedded = FALSE;
  g_object_get(icon, "embedded", &embedded, nullptr);
  g_embedded.store(embedded);
}

// The library's fallback is a GtkStatusIcon, an X11 system-tray icon: on any other display it
// has nowhere to sit and fails with GTK criticals, so there is none.
GtkStatusIcon* fallback(AppIndicator* indicator) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
  GtkStatusIcon* icon = g_library_fallback ? g_library_fallback(indicator) : nullptr;
  if (icon) {
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded), &g_embedded);
    on_embedded(G_OBJECT(icon), nullptr, nullptr);
  }
  return icon;
}

void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (icon) g_signal_handlers_disconnect_by_data(icon, &g_embedded);
  g_embedded.store(false);
  if (icon && g_library_unfallback) g_library_unfallback(indicator, icon);
}

}  // namespace

void prepare_presence(const IndicatorLibrary& library) {
  if (g_library_fallback || !library.get_type) return;
  // The class stays referenced for the process, like the indicator.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(library.get_type()));
  g_library_fallback = klass->fallback;
  g_library_unfallback = klass->unfallback;
  klass->fallback = fallback;
  klass->unfallback = unfallback;
}

void follow_presence(void* indicator, GDBusConnection* bus) {
  if (g_bus) return;
  if (!bus) {
    // Without a bus no watcher can answer: nothing shows the icon.
    g_watch_resolved = true;
    return settle();
  }
  g_bus = bus;
  g_dbus_connection_signal_subscribe(
      bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
        ask_host();
      },
      nullptr, nullptr);
  g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer) {
        g_watch_resolved = true;
        g_watcher_owned = true;
        ask_host();
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        g_watch_resolved = true;
        g_watcher_owned = false;
        ask_host();
      },
      nullptr, nullptr);
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  g_connected.store(connected);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(+[](GObject*, gboolean now, gpointer) {
                     g_connected.store(now);
                     ask_host();
                   }),
                   nullptr);
}

bool presence_shown() { return (g_connected.load() && g_host.load()) || g_embedded.load(); }

bool presence_known() { return g_known.load(); }

void when_presence_known(std::function<void()> then) {
  if (g_known.load()) return then();
  g_waiting.push_back(std::move(then));
}

}  // namespace quarn::local_tray
