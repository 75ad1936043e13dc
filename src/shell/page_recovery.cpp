#include "shell/page_recovery.hpp"

#include <gdk/gdkkeysyms.h>

#include <utility>

#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/identity.hpp"
#include "base/url.hpp"
#include "origin/base_url_value.hpp"
#include "shell/error_page.hpp"
#include "shell/guarded.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kErrorPageUri = "about:blank";
constexpr guint kHangPatienceMs = 10000;
constexpr int kWaitResponse = 1;
constexpr int kReloadResponse = 2;
constexpr const char* kNotResponding = " is not responding";
constexpr const char* kHungText = "The page in this window is not responding";
constexpr const char* kHungDetail = "It may answer again if you wait, or you can reload it.";
// The engine's words for a port it refuses; it commits an empty page instead of failing the load.
constexpr const char* kRestrictedPort = "Not allowed to use restricted network port";
constexpr const char* kDesktopPath = "/desktop";

guint milliseconds(base::Clock::Duration wait) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms < 1 ? 1u : static_cast<guint>(ms);
}

bool web_uri(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// Failures that are no fault of the page: another load took over, a response the policy turned
// into a download, and, but for an address of the application's own origin, which the setting
// gave, a link to a scheme the engine does not load.
bool not_a_fault(const GError* error, bool own) {
  if (!error) return true;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return true;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT)) return false;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) return !own;
  if (error->domain == WEBKIT_POLICY_ERROR) return true;
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) && !own;
}

}  // namespace

PageRecovery::PageRecovery(GtkWindow* window, WebKitWebView* view, std::string label, std::string app_url)
    : window_(window), view_(view), label_(std::move(label)), app_url_(std::move(app_url)),
      backoff_(base::system_clock()), network_changes_(base::system_clock()), crashes_(base::system_clock()) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(committed_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(provisional_cb), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(policy_cb), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(terminated_cb), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(responsive_cb), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(key_cb), this);
}

PageRecovery::~PageRecovery() {
  remove_source(retry_timer_);
  remove_source(hang_timer_);
  close_hang_dialog();
  if (monitor_) g_signal_handlers_disconnect_by_data(monitor_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
}

void PageRecovery::reload(bool bypass_cache) {
  if (shown_ != Shown::Page) return retry_now();
  if (bypass_cache) {
    webkit_web_view_reload_bypass_cache(view_);
  } else {
    webkit_web_view_reload(view_);
  }
}

void PageRecovery::on_committed() {
  const char* uri = webkit_web_view_get_uri(view_);
  if (error_page_loading_ && uri && g_str_equal(uri, kErrorPageUri)) {
    error_page_loading_ = false;
    return;
  }
  error_page_loading_ = false;
  const std::string asked = std::exchange(provisional_, {});
  if (uri && g_str_equal(uri, kErrorPageUri) && web_uri(asked))
    return show_load_failed(asked, kRestrictedPort, own_origin(asked));
  if (shown_ == Shown::Page) return;
  shown_ = Shown::Page;
  remove_source(retry_timer_);
  backoff_.reset();
}

bool PageRecovery::on_load_failed(const char* uri, GError* error) {
  if (!uri) return false;
  // The network's failures and what the application's own address met: the shell's own schemes,
  // and its own page, have nothing better to show and nothing to try again.
  const bool own = own_origin(uri);
  if (not_a_fault(error, own) || !(own || web_uri(uri))) return false;
  show_load_failed(uri, error->message ? error->message : "", own);
  return true;
}

// Only the application's own pages come back by themselves: another origin is one a page sent
// the window to, and trying it for good would keep the window there.
void PageRecovery::show_load_failed(const std::string& uri, const std::string& reason, bool own) {
  retry_url_ = uri;
  retried_ = own && web_uri(uri);
  remove_source(retry_timer_);
  show_error(Shown::LoadFailed,
             error_page_html(own ? load_failed_page(uri, reason, origin::base_url_setting(), retried_)
                                 : foreign_failed_page(uri, reason)));
  if (!retried_) return;
  schedule_retry();
  if (!monitor_) {
    monitor_ = g_network_monitor_get_default();
    g_signal_connect(monitor_, "network-changed", G_CALLBACK(network_cb), this);
  }
}

bool PageRecovery::own_origin(const std::string& uri) const {
  auto app = base::Url::parse(app_url_);
  auto url = base::Url::parse(uri);
  return app && url && !app->origin().is_opaque() && app->origin() == url->origin();
}

// The error page's links, which carry no address: the shell knows what to load.
bool PageRecovery::on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (shown_ == Shown::Page || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string retry = std::string(kErrorPageUri) + std::string(kRetryHref);
  const std::string back = std::string(kErrorPageUri) + std::string(kBackHref);
  if (!uri || (retry != uri && back != uri)) return false;
  webkit_policy_decision_ignore(decision);
  if (back == uri) retry_url_ = app_url_ + kDesktopPath;
  retry_now();
  return true;
}

void PageRecovery::on_terminated(WebKitWebProcessTerminationReason reason) {
  // The hung-page dialog ended it and reloads by itself.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  const std::string what = memory ? "exceeded its memory limit" : "crashed";
  remove_source(hang_timer_);
  close_hang_dialog();
  if (crashes_.spend()) {
    base::diagnostic("shell: the web process " + what + "; reloading the page of window ", label_);
    if (shown_ == Shown::Page) {
      webkit_web_view_reload(view_);
    } else {
      retry_now();
    }
    return;
  }
  base::diagnostic("shell: the web process " + what + " too often; the page stopped in window ", label_);
  if (shown_ == Shown::Page) {
    const char* uri = webkit_web_view_get_uri(view_);
    retry_url_ = uri ? uri : "";
  }
  remove_source(retry_timer_);
  show_error(Shown::Stopped,
             error_page_html(stopped_page(retry_url_, memory ? "It used more memory than it may." : "Its web process crashed.")));
}

bool PageRecovery::page_answers() const {
  return webkit_web_view_get_is_web_process_responsive(view_) && probe_.answering();
}

void PageRecovery::on_responsive_changed() {
  if (page_answers()) {
    remove_source(hang_timer_);
    close_hang_dialog();
  } else if (!hang_timer_ && !hang_dialog_) {
    arm_hang_timer();
  }
}

void PageRecovery::on_network_changed(bool available) {
  // A burst of changes (a VPN coming up, a container runtime at work) tries once; the backoff
  // goes on meanwhile.
  const bool first = network_changes_.pass();
  if (first && available && shown_ == Shown::LoadFailed && retried_) retry_now();
}

void PageRecovery::on_dialog_response(int response) {
  close_hang_dialog();
  if (response != kReloadResponse) {
    if (!page_answers()) arm_hang_timer();
    return;
  }
  webkit_web_view_terminate_web_process(view_);
  reload(false);
}

void PageRecovery::show_error(Shown kind, const std::string& html) {
  shown_ = kind;
  error_page_loading_ = true;
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void PageRecovery::schedule_retry() {
  remove_source(retry_timer_);
  retry_timer_ = g_timeout_add(milliseconds(backoff_.failed()), retry_cb, this);
}

void PageRecovery::retry_now() {
  remove_source(retry_timer_);
  if (!retry_url_.empty()) webkit_web_view_load_uri(view_, retry_url_.c_str());
}

void PageRecovery::arm_hang_timer() {
  remove_source(hang_timer_);
  hang_timer_ = g_timeout_add(kHangPatienceMs, hang_cb, this);
}

void PageRecovery::show_hang_dialog() {
  if (hang_dialog_) return;
  hang_dialog_ = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                        "%s", kHungText);
  const std::string title = std::string(base::kProductName) + kNotResponding;
  gtk_window_set_title(GTK_WINDOW(hang_dialog_), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(hang_dialog_), "%s", kHungDetail);
  gtk_dialog_add_button(GTK_DIALOG(hang_dialog_), "Wait", kWaitResponse);
  GtkWidget* reload = gtk_dialog_add_button(GTK_DIALOG(hang_dialog_), "Reload", kReloadResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(hang_dialog_), kReloadResponse);
  g_signal_connect(hang_dialog_, "response", G_CALLBACK(response_cb), this);
  gtk_widget_show(hang_dialog_);
  // Return and Space then mean Reload, as the default button's look says.
  gtk_widget_grab_focus(reload);
}

void PageRecovery::close_hang_dialog() {
  if (!hang_dialog_) return;
  GtkWidget* dialog = std::exchange(hang_dialog_, nullptr);
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
}

void PageRecovery::remove_source(guint& id) {
  if (id) g_source_remove(std::exchange(id, 0u));
}

void PageRecovery::committed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageRecovery*>(self)->on_committed();
}

void PageRecovery::provisional_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<PageRecovery*>(self)->provisional_ = uri ? uri : "";
}

gboolean PageRecovery::policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  bool handled = false;
  guarded("the error page's links", [&] { handled = static_cast<PageRecovery*>(self)->on_policy(decision, type); });
  return handled ? TRUE : FALSE;
}

gboolean PageRecovery::load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  bool handled = false;
  guarded("the failed-load handler", [&] { handled = static_cast<PageRecovery*>(self)->on_load_failed(uri, error); });
  return handled ? TRUE : FALSE;
}

void PageRecovery::terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  guarded("the web-process handler", [&] { static_cast<PageRecovery*>(self)->on_terminated(reason); });
}

void PageRecovery::responsive_cb(GObject*, GParamSpec*, gpointer self) {
  static_cast<PageRecovery*>(self)->on_responsive_changed();
}

gboolean PageRecovery::key_cb(GtkWidget*, GdkEventKey* event, gpointer self) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  const bool shift = (mods & GDK_SHIFT_MASK) != 0;
  const auto rest = mods & ~GDK_SHIFT_MASK;
  const bool ctrl_r = gdk_keyval_to_lower(event->keyval) == GDK_KEY_r && rest == GDK_CONTROL_MASK;
  const bool f5 = event->keyval == GDK_KEY_F5 && rest == 0;
  if (!ctrl_r && !f5) return FALSE;
  static_cast<PageRecovery*>(self)->reload(shift);
  return TRUE;
}

void PageRecovery::network_cb(GNetworkMonitor*, gboolean available, gpointer self) {
  static_cast<PageRecovery*>(self)->on_network_changed(available != FALSE);
}

void PageRecovery::response_cb(GtkDialog*, gint response, gpointer self) {
  static_cast<PageRecovery*>(self)->on_dialog_response(response);
}

gboolean PageRecovery::retry_cb(gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  self->retry_timer_ = 0;
  if (self->shown_ != Shown::LoadFailed) return G_SOURCE_REMOVE;
  if (!self->backoff_.due()) {
    self->retry_timer_ = g_timeout_add(milliseconds(self->backoff_.remaining()), retry_cb, self);
  } else {
    self->retry_now();
  }
  return G_SOURCE_REMOVE;
}

gboolean PageRecovery::hang_cb(gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  self->hang_timer_ = 0;
  if (!self->page_answers()) self->show_hang_dialog();
  return G_SOURCE_REMOVE;
}

}  // namespace quarn::shell
