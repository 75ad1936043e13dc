/*
 * Remembers the geometry of each labelled window in a JSON file and gives it back when the window
 * is next built. wrap() extends a web-view hook so that, once the view sits in a top-level window,
 * follow() restores the saved state and connects the handlers. Window events then go through
 * record(), which merges what it sees into states_, and the window's destruction calls save(). The
 * mutex guards states_, and the handlers hold the store weakly, so they do nothing once it is
 * gone.
 */
#include "shell/window_state.hpp"

#include <climits>
#include <cstdio>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "shell/gdk_display.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kSaveFailed = "window-state: cannot save ";
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";
constexpr const char* kX = "x";
constexpr const char* kY = "y";
constexpr const char* kMaximized = "maximized";
constexpr const char* kVisible = "visible";
constexpr const char* kDecorated = "decorated";
constexpr const char* kFullscreen = "fullscreen";

std::optional<int> int_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<long long>();
  // 3000000000 fits long long but not int, so it counts as missing instead of being cut to a wrong
  // number.
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> bool_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Zero and negative sizes count as unknown, so that restore() never asks GTK for them.
std::optional<int> positive(std::optional<int> value) {
  return value && *value > 0 ? value : std::nullopt;
}

// Keeps what was known and lays what is new over it.
void merge(WindowGeometry& into, const WindowGeometry& from) {
  // A member without a value means not known, not cleared, so merging can replace what is stored
  // but never remove it.
  auto take = [](auto& to, const auto& value) {
    if (value) to = value;
  };
  take(into.width, from.width);
  take(into.height, from.height);
  take(into.x, from.x);
  take(into.y, from.y);
  take(into.maximized, from.maximized);
  take(into.visible, from.visible);
  take(into.decorated, from.decorated);
  take(into.fullscreen, from.fullscreen);
}

bool empty(const WindowGeometry& g) { return g == WindowGeometry{}; }

// The states of a few thousand windows; a larger file is not ours and counts as empty.
constexpr std::size_t kStateFileLimit = 1 << 20;

// Signal data: the store and the label, freed with the connection.
struct Follow {
  std::weak_ptr<WindowState> store;
  std::string label;
  // Used only by the hook of wrap(), whose handler disconnects itself; 0 in the other connections.
  gulong hierarchy_handler = 0;
};

void free_follow(gpointer data, GClosure*) { delete static_cast<Follow*>(data); }

// A Wayland client neither knows nor chooses where its window sits: there the position is
// neither read nor applied, and one saved under X11 stays in the file as it was.
std::uint32_t flags_for(GtkWindow* window, std::uint32_t flags) {
  if (display_kind(gtk_widget_get_display(GTK_WIDGET(window))) == DisplayKind::X11) return flags;
  return flags & ~StateFlags::POSITION;
}

}  // namespace

// Clears the members whose flag is not set. Parsing, writing, restoring and recording all go
// through it, so a property that is switched off is dropped each way.
WindowGeometry masked(WindowGeometry g, std::uint32_t flags) {
  if (!(flags & StateFlags::SIZE)) g.width = g.height = std::nullopt;
  if (!(flags & StateFlags::POSITION)) g.x = g.y = std::nullopt;
  if (!(flags & StateFlags::MAXIMIZED)) g.maximized = std::nullopt;
  if (!(flags & StateFlags::VISIBLE)) g.visible = std::nullopt;
  if (!(flags & StateFlags::DECORATIONS)) g.decorated = std::nullopt;
  if (!(flags & StateFlags::FULLSCREEN)) g.fullscreen = std::nullopt;
  return g;
}

WindowStates parse_window_states(std::string_view text, std::uint32_t flags) {
  WindowStates out;
  auto parsed = base::parse_json(text);
  // A damaged file is not an error: it yields no states, and the windows open as they were built.
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [label, value] : parsed->items()) {
    if (!value.is_object()) continue;
    WindowGeometry g;
    g.width = positive(int_member(value, kWidth));
    g.height = positive(int_member(value, kHeight));
    // A size or position is only usable whole.
    if (!g.width || !g.height) g.width = g.height = std::nullopt;
    // Unlike sizes, positions may be zero or negative, as on a monitor to the left of the main
    // one.
    g.x = int_member(value, kX);
    g.y = int_member(value, kY);
    if (!g.x || !g.y) g.x = g.y = std::nullopt;
    g.maximized = bool_member(value, kMaximized);
    g.visible = bool_member(value, kVisible);
    g.decorated = bool_member(value, kDecorated);
    g.fullscreen = bool_member(value, kFullscreen);
    g = masked(g, flags);
    // {"main":{"width":800,"maximized":true}} keeps only maximized, as the width has no height. An
    // entry left with nothing is not stored, and saved() then finds no state for it.
    if (!empty(g)) out.emplace(label, g);
  }
  return out;
}

std::string serialize_window_states(const WindowStates& states, std::uint32_t flags) {
  base::Json root = base::Json::object();
  for (const auto& [label, state] : states) {
    WindowGeometry g = masked(state, flags);
    base::Json entry = base::Json::object();
    if (g.width && g.height) {
      entry[kWidth] = *g.width;
      entry[kHeight] = *g.height;
    }
    if (g.x && g.y) {
      entry[kX] = *g.x;
      entry[kY] = *g.y;
    }
    if (g.maximized) entry[kMaximized] = *g.maximized;
    if (g.visible) entry[kVisible] = *g.visible;
    if (g.decorated) entry[kDecorated] = *g.decorated;
    if (g.fullscreen) entry[kFullscreen] = *g.fullscreen;
    if (!entry.empty()) root[label] = std::move(entry);
  }
  return base::to_json_text(root);
}

WindowState::WindowState(std::filesystem::path file, std::uint32_t flags)
    : file_(std::move(file)), flags_(flags & StateFlags::ALL) {
  // A file that cannot be read, or is over the limit of 1048576 bytes, is taken as empty text, so
  // a first run simply starts without states.
  states_ = parse_window_states(base::read_regular_file(file_, kStateFileLimit).value_or(""), flags_);
}

// The store has to live in a shared_ptr: wrap() and follow() use weak_from_this(), which gives an
// empty pointer otherwise.
std::shared_ptr<WindowState> WindowState::create(std::filesystem::path file, std::uint32_t flags) {
  return std::shared_ptr<WindowState>(new WindowState(std::move(file), flags));
}

base::Result<std::shared_ptr<WindowState>> WindowState::for_platform(Platform& platform, std::uint32_t flags) {
  auto dir = platform.config_dir();
  if (!dir) return base::fail(dir.error());
  return create(*dir / kWindowStateFileName, flags);
}

WebViewHook WindowState::wrap(WebViewHook inner) {
  std::weak_ptr<WindowState> weak = weak_from_this();
  return [weak, inner = std::move(inner)](WebKitWebView* view, WebKitUserContentManager* manager,
                                          std::shared_ptr<Window> window) {
    // Read here because the window is moved into the inner hook next.
    std::string label = window ? window->label() : std::string();
    if (inner) inner(view, manager, std::move(window));
    auto self = weak.lock();
    if (!self || !view) return;
    // For a view without a parent this returns the view itself, and for a loose container that
    // container, so the result is tested before the cast to GtkWindow.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top) && gtk_widget_is_toplevel(top)) {
      self->follow(label, GTK_WINDOW(top));
      return;
    }
    // The view is put into its window after the hook, before the window is first shown.
    auto* data = new Follow{weak, label, 0};
    data->hierarchy_handler = g_signal_connect_data(
        view, "hierarchy-changed", G_CALLBACK(+[](GtkWidget* widget, GtkWidget*, gpointer user) {
          base::guarded("window-state: the hierarchy handler", [&] {
            auto* follow = static_cast<Follow*>(user);
            GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
            if (!GTK_IS_WINDOW(toplevel) || !gtk_widget_is_toplevel(toplevel)) return;
            // The store and the label are taken out first, as follow must not be used after the
            // disconnect.
            auto store = follow->store.lock();
            std::string name = follow->label;
            // Once: disconnecting frees follow.
            g_signal_handler_disconnect(widget, follow->hierarchy_handler);
            if (store) store->follow(name, GTK_WINDOW(toplevel));
          });
        }),
        data, free_follow, GConnectFlags(0));
  };
}

void WindowState::follow(const std::string& label, GtkWindow* window) {
  // Restored before the handlers are connected, so no event of this window can overwrite the saved
  // state before it is read.
  restore(label, window);
  std::weak_ptr<WindowState> weak = weak_from_this();
  auto connect = [&](const char* signal, GCallback callback, GConnectFlags flags) {
    // Each connection gets its own Follow, as each frees its data by itself; a shared one would be
    // freed several times.
    g_signal_connect_data(window, signal, callback, new Follow{weak, label, 0}, free_follow, flags);
  };
  auto track = G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer user) -> gboolean {
    base::guarded("window-state: the geometry handler", [&] {
      auto* follow = static_cast<Follow*>(user);
      if (auto store = follow->store.lock()) store->record(follow->label, GTK_WINDOW(widget));
    });
    return FALSE;
  });
  // Before the window's own handler, which ends the emission of configure-event.
  connect("configure-event", track, GConnectFlags(0));
  connect("window-state-event", track, G_CONNECT_AFTER);
  // A last look while the window is still there: the destroy handler records nothing, it only
  // writes what was recorded.
  connect("delete-event", track, GConnectFlags(0));
  connect("destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
            base::guarded("window-state: the destroy handler", [&] {
              auto* follow = static_cast<Follow*>(user);
              auto store = follow->store.lock();
              if (!store) return;
              if (auto saved = store->save(); !saved) base::diagnostic(kSaveFailed, saved.error());
            });
          }),
          GConnectFlags(0));
}

void WindowState::restore(const std::string& label, GtkWindow* window) {
  auto state = saved(label);
  if (!state || !window) return;
  const WindowGeometry g = masked(*state, flags_for(window, flags_));
  if (g.decorated) gtk_window_set_decorated(window, *g.decorated);
  // Size and position come before maximizing and full screen, so that the window has its saved
  // place to return to. A saved false for either of those two is not applied.
  if (g.width && g.height) gtk_window_resize(window, *g.width, *g.height);
  if (g.x && g.y) gtk_window_move(window, *g.x, *g.y);
  if (g.maximized && *g.maximized) gtk_window_maximize(window);
  if (g.fullscreen && *g.fullscreen) gtk_window_fullscreen(window);
  // g.visible is never applied: showing a window is the application's own decision.
}

void WindowState::record(const std::string& label, GtkWindow* window) {
  // An unmapped window is ignored, so what was recorded while it was on screen stays.
  if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window))) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return;
  GdkWindowState state = gdk_window_get_state(gdk);
  WindowGeometry g;
  g.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  g.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // A maximized or full-screen window keeps the size and place it returns to.
  if (!*g.maximized && !*g.fullscreen) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    if (width > 0 && height > 0) {
      g.width = width;
      g.height = height;
    }
    g.x = x;
    g.y = y;
  }
  g.decorated = gtk_window_get_decorated(window) != FALSE;
  g.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  g = masked(g, flags_for(window, flags_));
  std::lock_guard<std::mutex> hold(mutex_);
  // Example: 800x600 is stored, then the window is maximized. The new record has maximized = true
  // and no size, so 800x600 stays and is what a later restore() applies before maximizing.
  merge(states_[label], g);
}

base::Status WindowState::save() {
  std::string text;
  {
    // The text is built under the lock and written after it, so other threads do not wait for the
    // disk.
    std::lock_guard<std::mutex> hold(mutex_);
    text = serialize_window_states(states_, flags_);
  }
  return base::write_file_atomically(file_, text, 0600);
}

std::optional<WindowGeometry> WindowState::saved(std::string_view label) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  // A copy, so the caller may use it after the lock is released.
  return it->second;
}

}  // namespace quarn::shell
