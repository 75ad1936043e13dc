/*
 * Wraps one GTK top-level window around one WebKit view and keeps the page's URL readable from
 * other threads. build makes the widgets, runs the hooks, adds the scripts, connects the signals
 * and starts the first load, in that order. Operations that answer a status or a result first pass
 * usable, which refuses calls off the UI thread and after closing. The load and URI handlers share
 * provisional_, which tells whether the view's URI may name a target that has not committed yet.
 * The destroy signal clears the widget pointers and then tells the host, which drops its
 * reference.
 */
#include "shell/gtk_window.hpp"

#include <cmath>
#include <cstdio>


#include "base/glib_holders.hpp"
#include "base/guarded.hpp"
#include "base/url.hpp"
#include "shell/gdk_display.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kClosed = "the window is closed";
constexpr const char* kOffUiThread = "window operations must run on the UI thread";
constexpr const char* kNotShown = "the window is not shown";
constexpr const char* kEmptyUrl = "cannot navigate to an empty URL";

// Rounds to the nearest pixel, halves away from zero: 800.5 becomes 801, where a plain cast would
// give 800.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// GDK wants each channel from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

struct EvalCall {
  std::function<void(base::Result<std::string>)> done;
};

// Turns a finished evaluation into one call of done, with the value's JSON text or an error. An
// object with a = 1 arrives as {"a":1}, and undefined as the text null.
void read_eval_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back first, so the call is freed on every path, a throwing callback included.
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  auto value = base::GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  base::GErrorPtr owned_error(error);
  base::Result<std::string> answer;
  if (!value) {
    answer = base::fail(error && error->message ? error->message : "script evaluation failed");
  } else {
    if (base::GChars json{jsc_value_to_json(value.get(), 0)}) {
      answer = std::string(json.get());
    } else {
      // undefined and functions have no JSON form; a throwing toJSON leaves an exception.
      JSCContext* context = jsc_value_get_context(value.get());
      if (JSCException* exception = jsc_context_get_exception(context)) {
        const char* message = jsc_exception_get_message(exception);
        answer = base::fail(message ? message : "the result has no JSON form");
        // An exception left on the context would still be there at the next evaluation and could
        // be taken for that one's error.
        jsc_context_clear_exception(context);
      } else {
        answer = std::string("null");
      }
    }
  }
  call->done(std::move(answer));
}

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  base::guarded("shell: an eval callback", [&] { read_eval_answer(source, result, data); });
}

// Whether a document committed at `committed` could move to `uri` without a load: the page's
// history and fragment moves keep the scheme, the credentials, the host and the port.
bool same_document_reach(const std::string& committed, const std::string& uri) {
  auto from = base::Url::parse(committed);
  auto to = base::Url::parse(uri);
  // A URL with an opaque path, such as about:blank, has no host to compare, so it counts as out of
  // reach.
  if (!from || !to || from->has_opaque_path() || to->has_opaque_path()) return false;
  return from->scheme() == to->scheme() && from->username() == to->username() &&
         from->password() == to->password() && from->host() == to->host() && from->has_host() == to->has_host();
}

}  // namespace

WebWindow::WebWindow(std::string label, std::weak_ptr<WindowHost> host)
    : label_(std::move(label)), host_(std::move(host)) {}

// Normally the window was destroyed on the UI thread first; the holders only drop our references.
WebWindow::~WebWindow() = default;

std::shared_ptr<WebWindow> WebWindow::build(WindowSpec spec, const Parts& parts) {
  auto self = std::shared_ptr<WebWindow>(new WebWindow(spec.label, parts.host));
  self->on_page_load_ = std::move(spec.on_page_load);

  self->manager_ = base::GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  auto settings = base::GRef<WebKitSettings>::adopt(webkit_settings_new());
  if (spec.user_agent) webkit_settings_set_user_agent(settings.get(), spec.user_agent->c_str());
  if (parts.rendering == RenderingPath::NonComposited) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context and the content manager can be given only at construction, so they are passed here
  // and not set later.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts.context, "user-content-manager",
                                             self->manager_.get(), "settings", settings.get(), nullptr));

  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!spec.title.empty()) gtk_window_set_title(self->window_, spec.title.c_str());
  if (spec.inner_size)
    gtk_window_set_default_size(self->window_, pixels(spec.inner_size->width), pixels(spec.inner_size->height));
  // The minimum is asked of the view, so it applies to the page area; the window cannot shrink
  // below what its child requests.
  if (spec.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(self->view_), pixels(spec.min_inner_size->width),
                                pixels(spec.min_inner_size->height));
  if (parts.icon) gtk_window_set_icon(self->window_, parts.icon);

  self->css_ = base::GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  // A provider added to one widget's style context affects that widget alone, so the colour does
  // not spread to other windows.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(self->window_)),
                                 GTK_STYLE_PROVIDER(self->css_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (spec.window_background) self->set_window_colour(*spec.window_background);
  if (spec.webview_background) {
    GdkRGBA colour = to_gdk(*spec.webview_background);
    webkit_web_view_set_background_color(self->view_, &colour);
  }

  // The container takes over the view's floating reference. view_ stays a plain pointer, valid
  // until on_destroyed clears it.
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  // Showing a window does not show its children, so the view is made visible now and appears
  // together with the window.
  gtk_widget_show(GTK_WIDGET(self->view_));

  // The hooks' scripts (the bridge's first) come before the window's own, all for the
  // top-level document; the window exists but has loaded nothing and is not shown yet.
  if (parts.hooks)
    for (const auto& hook : *parts.hooks) hook(self->view_, self->manager_.get(), self);
  for (const auto& source : spec.init_scripts) {
    base::GOwned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(self->manager_.get(), script.get());
  }

  // Connected before the first load, so that its start is seen. The callbacks get a bare pointer
  // that holds no reference; on_destroyed disconnects them by that same pointer.
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(load_changed_cb), self.get());
  g_signal_connect(self->view_, "notify::is-loading", G_CALLBACK(loading_changed_cb), self.get());
  g_signal_connect(self->view_, "notify::uri", G_CALLBACK(uri_changed_cb), self.get());
  g_signal_connect(self->window_, "delete-event", G_CALLBACK(delete_cb), self.get());
  g_signal_connect(self->window_, "destroy", G_CALLBACK(destroy_cb), self.get());
  self->recovery_ = std::make_unique<PageRecovery>(self->window_, self->view_, self->label_, parts.app_url);

  if (!spec.url.empty()) webkit_web_view_load_uri(self->view_, spec.url.c_str());
  // While the host holds shows, this only marks the window as waiting.
  if (spec.visible) (void)self->show();
  return self;
}

// Returns a copy under the lock, because the UI thread rewrites the string as the page moves. It
// follows history and fragment moves, while committed_url stays at the last committed load.
std::string WebWindow::url() const {
  std::lock_guard<std::mutex> hold(url_mutex_);
  return current_url_;
}

std::string WebWindow::committed_url() const {
  std::lock_guard<std::mutex> hold(url_mutex_);
  return committed_url_;
}

// The thread is tested before window_, which belongs to the UI thread. Once the host is gone there
// is no thread to compare with, and only the pointer is tested.
base::Status WebWindow::usable() const {
  if (auto host = host_.lock(); host && !host->on_ui_thread()) return base::fail(kOffUiThread);
  if (!window_) return base::fail(kClosed);
  return {};
}

base::Status WebWindow::navigate(const std::string& url) {
  if (auto ok = usable(); !ok) return ok;
  if (url.empty()) return base::fail(kEmptyUrl);
  // The view names the target at once, before the load has even started.
  provisional_ = true;
  // A URI change raised inside this call already finds provisional_ set. Otherwise a target on the
  // same host would be recorded as the current URL while the old document still stands.
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

// For an unusable window done runs inside this call, on the caller's thread; otherwise it runs
// later, on the UI thread, once the script has ended.
void WebWindow::eval(const std::string& script, std::function<void(base::Result<std::string>)> done) {
  if (auto ok = usable(); !ok) {
    base::guarded("shell: an eval callback", [&] { done(std::unexpected(ok.error())); });
    return;
  }
  // The explicit length lets a script contain NUL characters, and the null world name runs it in
  // the page's own script world.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, eval_finished, new EvalCall{std::move(done)});
}

base::Result<bool> WebWindow::is_focused() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  return gtk_window_is_active(window_) != FALSE;
}

// Reads the widget's flag, so a minimized window still counts as visible and one whose show is
// waiting does not.
base::Result<bool> WebWindow::is_visible() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

base::Result<bool> WebWindow::is_minimized() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window that has not been realized has no native window yet and counts as not minimized.
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

base::Status WebWindow::show() {
  if (auto ok = usable(); !ok) return ok;
  if (auto host = host_.lock(); host && host->holding_shows()) {
    show_waiting_ = true;
    return {};
  }
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

base::Status WebWindow::hide() {
  if (auto ok = usable(); !ok) return ok;
  // Withdraws a show that is still waiting, or release_show would bring the window up after this
  // later call to hide it.
  show_waiting_ = false;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

base::Status WebWindow::minimize() {
  if (auto ok = usable(); !ok) return ok;
  gtk_window_iconify(window_);
  return {};
}

base::Status WebWindow::unminimize() {
  if (auto ok = usable(); !ok) return ok;
  gtk_window_deiconify(window_);
  return {};
}

base::Status WebWindow::set_focus() {
  if (auto ok = usable(); !ok) return ok;
  // Only the focus: gtk_window_present would also show and unminimize the window.
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!native || !gtk_widget_get_visible(GTK_WIDGET(window_))) return base::fail(kNotShown);
  // Outside the handling of an event this time is 0, GDK's value for the current time.
  gdk_window_focus(native, gtk_get_current_event_time());
  return {};
}

base::Status WebWindow::set_focus_activated(const std::string& token) {
  if (token.empty()) return set_focus();
  if (auto ok = usable(); !ok) return ok;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!native || !gtk_widget_get_visible(GTK_WIDGET(window_))) return base::fail(kNotShown);
  focus_with_token(native, token);
  return {};
}

// After this a window on X11 is minimized and still visible to is_visible; on other displays it is
// hidden, and is_visible answers false.
base::Status WebWindow::put_away() {
  if (auto ok = usable(); !ok) return ok;
  if (display_kind(gtk_widget_get_display(GTK_WIDGET(window_))) == DisplayKind::X11) return minimize();
  return hide();
}

// Success means that closing was requested, not that the window is gone: delete_cb may still
// refuse.
base::Status WebWindow::close() {
  if (auto ok = usable(); !ok) return ok;
  // Goes through the close request, as the window manager's close button does.
  gtk_window_close(window_);
  return {};
}

base::Status WebWindow::set_background(Rgba window_colour, Rgba webview_colour) {
  if (auto ok = usable(); !ok) return ok;
  set_window_colour(window_colour);
  GdkRGBA colour = to_gdk(webview_colour);
  webkit_web_view_set_background_color(view_, &colour);
  return {};
}

base::Result<Size> WebWindow::inner_size() {
  if (auto ok = usable(); !ok) return std::unexpected(ok.error());
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return Size{static_cast<double>(width), static_cast<double>(height)};
}

// Skips the close request, so nothing can refuse it. The destroy signal clears window_ before this
// returns, which makes a second call harmless.
void WebWindow::destroy() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::release_show() {
  if (!show_waiting_ || !window_) return;
  show_waiting_ = false;
  gtk_widget_show(GTK_WIDGET(window_));
  (void)set_focus();
}

// Loading replaces the provider's former rules, so the newest colour is the one in force. The
// background image is switched off because a theme's image would be painted over the colour.
void WebWindow::set_window_colour(Rgba c) {
  char css[160];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); background-image: none; }",
                unsigned{c.r}, unsigned{c.g}, unsigned{c.b}, c.a / 255.0);
  gtk_css_provider_load_from_data(css_.get(), css, -1, nullptr);
}

// A load raises provisional_ when it starts and lowers it at the commit, which is also where both
// stored URLs change.
void WebWindow::on_load_changed(WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(view_);
  std::string current = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      provisional_ = true;
      // The URL mutex is not held here, so the hook may call url(). That still names the former
      // document at this point, while current may already name the target.
      if (on_page_load_)
        base::guarded("shell: a page-load hook", [&] { on_page_load_(*this, PageLoadEvent::Started, current); });
      break;
    case WEBKIT_LOAD_COMMITTED: {
      std::lock_guard<std::mutex> hold(url_mutex_);
      committed_url_ = current;
      current_url_ = current;
      provisional_ = false;
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      // A load that failed before its commit leaves the document as it was.
      provisional_ = false;
      if (on_page_load_)
        base::guarded("shell: a page-load hook", [&] { on_page_load_(*this, PageLoadEvent::Finished, current); });
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

// Between a load's start and its commit the view's URI may name the target; after the commit,
// a change is the document's own move. WebKit says it is loading before it names the target.
void WebWindow::on_uri_changed() {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return;
  if (provisional_) return;
  std::lock_guard<std::mutex> hold(url_mutex_);
  // With a commit at /inbox, a history move to /inbox/7 makes url() answer the new path while
  // committed_url() keeps /inbox. A URI out of reach cannot be such a move and is ignored.
  if (same_document_reach(committed_url_, uri)) current_url_ = uri;
}

// Only raises the mark; the commit or the finish lowers it.
void WebWindow::on_loading_changed() {
  if (webkit_web_view_is_loading(view_)) provisional_ = true;
}

void WebWindow::on_destroyed() {
  auto keep = shared_from_this();  // the host may drop the last other reference
  // Recovery was given both widgets, so it goes first, while the pointers to them still hold.
  recovery_.reset();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
  manager_.reset();
  css_.reset();
  // The host is told last, because it may answer with an exit request; code run by that already
  // finds this window closed.
  if (auto host = host_.lock()) host->window_destroyed(label_);
}

void WebWindow::load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  base::guarded("shell: the load-changed handler", [&] { static_cast<WebWindow*>(self)->on_load_changed(event); });
}

void WebWindow::uri_changed_cb(GObject*, GParamSpec*, gpointer self) {
  base::guarded("shell: the URI handler", [&] { static_cast<WebWindow*>(self)->on_uri_changed(); });
}

void WebWindow::loading_changed_cb(GObject*, GParamSpec*, gpointer self) {
  static_cast<WebWindow*>(self)->on_loading_changed();
}

// GTK reads the answer the other way round: TRUE stops the close, FALSE lets the default handler
// destroy the window. With no host left, or when the call throws, allow stays true and the window
// closes.
gboolean WebWindow::delete_cb(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  auto host = window->host_.lock();
  bool allow = true;
  if (host) base::guarded("shell: the run-event callback", [&] { allow = host->allow_close(window->label_); });
  return allow ? FALSE : TRUE;
}

// Reached both from destroy() and from a close that was allowed, so the two share one clean-up.
void WebWindow::destroy_cb(GtkWidget*, gpointer self) {
  base::guarded("shell: the destroy handler", [&] { static_cast<WebWindow*>(self)->on_destroyed(); });
}

}  // namespace quarn::shell
