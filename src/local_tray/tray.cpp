#include "local_tray/tray.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <gtk/gtk.h>

#include "base/glib_holders.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/summary.hpp"
#include "local_tray/presence.hpp"

namespace quarn::local_tray {

namespace {

constexpr const char* kIndicatorFailed = "the tray icon could not be built";
constexpr const char* kIconFile = "tray-icon.png";

// The tray as the status loop changes it; every change runs on the UI thread.
class GtkTray : public TrayView {
 public:
  GtkTray(shell::App app, base::GRef<GtkWidget> menu, GtkWidget* status, GtkWidget* quit, void* indicator,
          IndicatorLibrary library)
      : app_(std::move(app)), menu_(std::move(menu)), status_(status), quit_(quit), indicator_(indicator),
        library_(std::move(library)) {}

  void set_status_text(const std::string& text) override {
    app_.post_ui([item = status_, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str()); });
  }
  void set_tooltip(const std::string& text) override {
    app_.post_ui([this, text] { library_.set_title(indicator_, text.c_str()); });
  }
  void set_quit_text(const std::string& text) override {
    app_.post_ui([item = quit_, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str()); });
  }
  void set_quit_enabled(bool enabled) override {
    app_.post_ui([item = quit_, enabled] { gtk_widget_set_sensitive(item, enabled); });
  }

 private:
  shell::App app_;
  base::GRef<GtkWidget> menu_;  // holds the items; kept with the indicator for the life of the process
  GtkWidget* status_;
  GtkWidget* quit_;
  void* indicator_;
  IndicatorLibrary library_;
};

// Built once; nothing removes it.
std::atomic<GtkTray*> g_tray{nullptr};

struct MenuEntry {
  shell::App app;
  std::string id;
};

GtkWidget* menu_item(const shell::App& app, std::string_view id, std::string_view text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* entry = static_cast<MenuEntry*>(data);
        base::guarded("tray: a menu item", [&] { on_tray_menu(entry->app, entry->id); });
      }),
      new MenuEntry{app, std::string(id)}, [](gpointer data, GClosure*) { delete static_cast<MenuEntry*>(data); },
      GConnectFlags(0));
  return item;
}

// Writes icon as our file in base; its path, or nothing when base cannot hold it.
std::optional<std::string> write_icon(GdkPixbuf* icon, const std::filesystem::path& base, const std::string& name) {
  std::filesystem::path dir = base / name;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::nullopt;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  auto path = (dir / kIconFile).string();
  GError* raw = nullptr;
  bool saved = gdk_pixbuf_save(icon, path.c_str(), "png", &raw, nullptr);
  base::GErrorPtr failed(raw);
  if (!saved) return std::nullopt;
  return path;
}

// The library takes icons by name or path: the default window icon goes to a file of ours in
// the user's runtime directory, else in the cache. Empty when the application has no icon or
// neither place takes the file: the tray then goes without an image rather than not at all.
std::string icon_file(const shell::App& app) {
  base::GOwned<GList, g_list_free> icons(gtk_window_get_default_icon_list());
  if (!icons) return std::string();
  auto icon = base::GRef<GdkPixbuf>::retain(GDK_PIXBUF(icons->data));
  icons.reset();

  auto data = app.platform().local_data_dir();
  if (!data) return std::string();
  for (const char* base : {g_get_user_runtime_dir(), g_get_user_cache_dir()}) {
    if (auto path = write_icon(icon.get(), base, data->filename().string())) return *path;
  }
  return std::string();
}

}  // namespace

base::Status setup(shell::App& app) { return setup(app, TrayOptions{}); }

base::Status setup(shell::App& app, TrayOptions options) {
  GtkWidget* status = menu_item(app, kStatusItemId, kStatusChecking, false);
  GtkWidget* open = menu_item(app, kOpenItemId, kOpenText, true);
  GtkWidget* quit = menu_item(app, kQuitItemId, kQuitText, true);
  GtkWidget* separator = gtk_separator_menu_item_new();
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  base::GRef<GtkWidget> menu_owner = base::GRef<GtkWidget>::adopt(menu);
  for (GtkWidget* entry : {status, separator, open, quit}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }

  auto library = open_indicator_library(options.libraries);
  if (!library) return std::unexpected(library.error());
  auto icon = icon_file(app);
  // The library reaches the session bus through GIO's shared connection; made here first, it is
  // ready before the indicator asks for it (otherwise the item at times never registers).
  GError* raw_bus_error = nullptr;
  // Its reference is kept for the process, like the indicator's.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_bus_error);
  base::GErrorPtr bus_error(raw_bus_error);
  prepare_presence(*library);
  void* indicator = library->indicator_new(std::string(kTrayIconId).c_str(), icon.c_str(),
                                           IndicatorLibrary::kCategoryApplicationStatus);
  if (!indicator) return base::fail(kIndicatorFailed);
  follow_presence(indicator, bus);
  library->set_title(indicator, std::string(kDisplayName).c_str());
  library->set_menu(indicator, GTK_MENU(menu));
  library->set_status(indicator, IndicatorLibrary::kStatusActive);

  // The tray lasts for the process: its menu reference and the indicator are never dropped.
  auto* tray = new GtkTray(app, std::move(menu_owner), status, quit, indicator, std::move(*library));
  g_tray.store(tray);

  Pause pause = options.pause ? std::move(options.pause) : runtime_pause();
  SummarySource summary = options.summary ? std::move(options.summary) : SummarySource(local_runner::local_summary);
  status_loop(app, std::shared_ptr<TrayView>(tray, [](TrayView*) {}), std::move(pause), std::move(summary));
  return {};
}

void on_tray_menu(const shell::App& app, std::string_view id) {
  if (id == kOpenItemId) return lifecycle::show_main(app);
  if (id == kQuitItemId) return lifecycle::request_quit(app, 0);
}

bool tray_icon_exists(const shell::App&) { return g_tray.load() != nullptr; }

bool tray_icon_shown(const shell::App& app) { return tray_icon_exists(app) && presence_shown(); }

TrayPresence tray_presence(const shell::App& app) {
  if (!tray_icon_exists(app)) return TrayPresence::Absent;
  if (presence_shown()) return TrayPresence::Shown;
  return presence_known() ? TrayPresence::Absent : TrayPresence::Unknown;
}

void when_tray_presence_known(std::function<void()> then) { when_presence_known(std::move(then)); }

}  // namespace quarn::local_tray
