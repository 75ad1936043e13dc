/*
 * Connects a web view and its window to a state machine that decides how to recover from failed
 * loads, ended web processes and hangs. Static callbacks turn signals, reload keys, timers and
 * dialog answers into events; react() passes each to the machine and apply() carries out the
 * actions it returns. The decisions are the machine's, while this side holds the GLib sources, the
 * dialog and the signal connections. Those carry a bare pointer to the object, so the destructor
 * has to undo them while the view and the window still exist.
 */
#include "shell/page_recovery.hpp"

#include <gdk/gdkkeysyms.h>

#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/guarded.hpp"
#include "base/identity.hpp"
#include "origin/base_url_value.hpp"
#include "shell/error_page.hpp"

namespace quarn::shell {
namespace {

constexpr int kWaitResponse = 1;
constexpr int kReloadResponse = 2;
constexpr const char* kNotResponding = " is not responding";
constexpr const char* kHungText = "The page in this window is not responding";
constexpr const char* kHungDetail = "It may answer again if you wait, or you can reload it.";

// The engine has no URI before the first load, which becomes an empty string here.
std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The error must not be null. The two specific policy codes are tested before the whole policy
// domain, which would otherwise take them as well.
recovery::Failure failure_of(const GError* error) {
  using recovery::Failure;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return Failure::Cancelled;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT))
    return Failure::RestrictedPort;
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) return Failure::CannotShowUri;
  if (error->domain == WEBKIT_POLICY_ERROR) return Failure::Policy;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL))
    return Failure::UnknownProtocol;
  return Failure::Other;
}

recovery::ProcessEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return recovery::ProcessEnd::ExceededMemory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return recovery::ProcessEnd::ByApi;
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  // A crash shares this answer with any reason the switch does not list.
  return recovery::ProcessEnd::Crashed;
}

}  // namespace

PageRecovery::PageRecovery(GtkWindow* window, WebKitWebView* view, std::string label, std::string app_url)
    : window_(window), view_(view),
      machine_(base::system_clock(), std::move(label), std::move(app_url), origin::base_url_setting()) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(policy_cb), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(terminated_cb), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(responsive_cb), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(key_cb), this);
}

// Timers and the dialog go first, then the handlers. The network monitor is GLib's shared default
// object and outlives this one, so a handler left on it would run on freed memory.
PageRecovery::~PageRecovery() {
  remove_source(retry_timer_);
  remove_source(hang_timer_);
  close_hang_dialog();
  if (monitor_) g_signal_handlers_disconnect_by_data(monitor_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
}

void PageRecovery::reload(bool bypass_cache) { react(recovery::ReloadAsked{bypass_cache}); }

// The decision comes from policy_cb alone, so IgnoreNavigation is only valid as an answer to
// NavigationAsked. The returned flag becomes the result of the signal handlers that ask for one:
// true stops the engine's own handling.
bool PageRecovery::react(const recovery::Event& event, WebKitPolicyDecision* decision) {
  // A copy: a call may emit a signal that reacts again before the rest is done.
  const recovery::Reaction reaction = machine_.on(event);
  for (const auto& action : reaction.actions) apply(action, decision);
  return reaction.handled;
}

void PageRecovery::apply(const recovery::Action& action, WebKitPolicyDecision* decision) {
  using namespace recovery;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ShowErrorPage>) {
          // Without a base URI the page is about:blank, so the page bridge never keys it.
          const std::string html = error_page_html(a.page);
          webkit_web_view_load_html(view_, html.c_str(), nullptr);
        } else if constexpr (std::is_same_v<A, Load>) {
          webkit_web_view_load_uri(view_, a.uri.c_str());
        } else if constexpr (std::is_same_v<A, Reload>) {
          if (a.bypass_cache) {
            webkit_web_view_reload_bypass_cache(view_);
          } else {
            webkit_web_view_reload(view_);
          }
        } else if constexpr (std::is_same_v<A, IgnoreNavigation>) {
          webkit_policy_decision_ignore(decision);
        } else if constexpr (std::is_same_v<A, TerminateWebProcess>) {
          // The engine reports this end through terminated_cb too, with the reason that end_of
          // maps to ByApi, so the machine can tell it from a crash.
          webkit_web_view_terminate_web_process(view_);
        } else if constexpr (std::is_same_v<A, ArmTimer>) {
          // A reference to the stored id, so that arming a timer again replaces the pending source
          // and at most one per timer is left. The delay's count goes to GLib as milliseconds.
          guint& id = timer(a.timer);
          remove_source(id);
          id = g_timeout_add(static_cast<guint>(a.delay.count()), a.timer == Timer::Retry ? retry_cb : hang_cb, this);
        } else if constexpr (std::is_same_v<A, CancelTimer>) {
          remove_source(timer(a.timer));
        } else if constexpr (std::is_same_v<A, OpenDialog>) {
          show_hang_dialog();
        } else if constexpr (std::is_same_v<A, CloseDialog>) {
          close_hang_dialog();
        } else if constexpr (std::is_same_v<A, WatchNetwork>) {
          // Leaves only the visitor, so later actions of the same reaction still run. The monitor
          // is connected once, however often the machine asks.
          if (monitor_) return;
          monitor_ = g_network_monitor_get_default();
          g_signal_connect(monitor_, "network-changed", G_CALLBACK(network_cb), this);
        } else {
          // A new action type without a branch above fails to compile here instead of being
          // dropped silently.
          static_assert(std::is_same_v<A, Diagnostic>);
          base::diagnostic(a.fixed, a.outside);
        }
      },
      action);
}

// Both sources have to agree: while the engine reports a responsive process but a question of the
// probe is overdue, the page counts as not answering.
bool PageRecovery::page_answers() const {
  return webkit_web_view_get_is_web_process_responsive(view_) && probe_.answering();
}

// The machine gets the combined state, not which source changed, so the same value can come twice:
// when one source recovers while the other still fails, it is told false again.
void PageRecovery::on_answer_changed() { react(recovery::AnswerChanged{page_answers()}); }

void PageRecovery::show_hang_dialog() {
  // One dialog at a time; a second request leaves the one on screen as it is.
  if (hang_dialog_) return;
  // The dialog is not modal, so the window still takes the reload keys while it is up. The text
  // goes through "%s" so that a percent sign in it would never be read as a format.
  hang_dialog_ = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                        "%s", kHungText);
  const std::string title = std::string(base::kProductName) + kNotResponding;
  gtk_window_set_title(GTK_WINDOW(hang_dialog_), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(hang_dialog_), "%s", kHungDetail);
  gtk_dialog_add_button(GTK_DIALOG(hang_dialog_), "Wait", kWaitResponse);
  GtkWidget* reload = gtk_dialog_add_button(GTK_DIALOG(hang_dialog_), "Reload", kReloadResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(hang_dialog_), kReloadResponse);
  g_signal_connect(hang_dialog_, "response", G_CALLBACK(response_cb), this);
  // Showing returns at once, without a nested main loop; the answer arrives later in response_cb.
  gtk_widget_show(hang_dialog_);
  // Return and Space then mean Reload, as the default button's look says.
  gtk_widget_grab_focus(reload);
}

void PageRecovery::close_hang_dialog() {
  if (!hang_dialog_) return;
  // The pointer is cleared and the handler disconnected before the widget is destroyed, so
  // whatever the destruction sets off finds no dialog to close and sends no answer to the machine.
  GtkWidget* dialog = std::exchange(hang_dialog_, nullptr);
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
}

// Zero means no source. Clearing the id makes a second removal do nothing, where GLib would
// complain about an id it no longer knows.
void PageRecovery::remove_source(guint& id) {
  if (id) g_source_remove(std::exchange(id, 0u));
}

void PageRecovery::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  base::guarded("shell: the recovery's load handler", [&] {
    if (event == WEBKIT_LOAD_COMMITTED) {
      static_cast<PageRecovery*>(self)->react(recovery::Committed{uri_of(view)});
    } else if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
      // A redirect counts as a new start with the new target: a load redirected once gives
      // LoadStarted twice, then Committed. The finish of a load is not passed on.
      static_cast<PageRecovery*>(self)->react(recovery::LoadStarted{uri_of(view)});
    }
  });
}

gboolean PageRecovery::policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  return base::guarded_or("shell: the error page's links", FALSE, [&]() -> gboolean {
    // Only this type is certain to be a navigation decision for the machine to judge; new windows
    // and responses are left to the engine.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return static_cast<PageRecovery*>(self)->react(recovery::NavigationAsked{uri ? uri : ""}, decision);
  });
}

gboolean PageRecovery::load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  return base::guarded_or("shell: the failed-load handler", FALSE, [&]() -> gboolean {
    // failure_of reads the error's fields, so a null one must stop here. A handled failure returns
    // TRUE, which keeps the engine from showing its own error page.
    if (!uri || !error) return FALSE;
    return static_cast<PageRecovery*>(self)->react(
        recovery::LoadFailed{uri, failure_of(error), error->message ? error->message : ""});
  });
}

void PageRecovery::terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  base::guarded("shell: the web-process handler",
                [&] { static_cast<PageRecovery*>(self)->react(recovery::ProcessEnded{end_of(reason), uri_of(view)}); });
}

void PageRecovery::responsive_cb(GObject*, GParamSpec*, gpointer self) {
  base::guarded("shell: the responsiveness handler", [&] { static_cast<PageRecovery*>(self)->on_answer_changed(); });
}

gboolean PageRecovery::key_cb(GtkWidget*, GdkEventKey* event, gpointer self) {
  return base::guarded_or("shell: the reload keys", FALSE, [&]() -> gboolean {
    // The mask drops Caps Lock and Num Lock, so the keys work with either on. Ctrl+Shift+R arrives
    // as a capital R: it is lowered to r, Shift is set apart, Control alone remains, and the
    // reload bypasses the cache. Ctrl+Alt+R leaves Alt in the rest and does not match.
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    const bool shift = (mods & GDK_SHIFT_MASK) != 0;
    const auto rest = mods & ~GDK_SHIFT_MASK;
    const bool ctrl_r = gdk_keyval_to_lower(event->keyval) == GDK_KEY_r && rest == GDK_CONTROL_MASK;
    const bool f5 = event->keyval == GDK_KEY_F5 && rest == 0;
    if (!ctrl_r && !f5) return FALSE;
    static_cast<PageRecovery*>(self)->reload(shift);
    // TRUE ends the key press here, so the page never sees a reload key.
    return TRUE;
  });
}

void PageRecovery::network_cb(GNetworkMonitor*, gboolean available, gpointer self) {
  // Losing the network is passed on as well as getting it back, and the signal can repeat the same
  // availability.
  base::guarded("shell: the network-change handler",
                [&] { static_cast<PageRecovery*>(self)->react(recovery::NetworkChanged{available != FALSE}); });
}

void PageRecovery::response_cb(GtkDialog*, gint response, gpointer data) {
  base::guarded("shell: the not-responding dialog", [&] {
    auto* self = static_cast<PageRecovery*>(data);
    // Any response other than Reload counts as waiting, closing the dialog included. Whether the
    // page answers is read now, since it may have recovered while the dialog was up.
    self->react(recovery::DialogAnswered{response == kReloadResponse, self->page_answers()});
  });
}

gboolean PageRecovery::retry_cb(gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  // Cleared before reacting, because the reaction may arm this timer again. Clearing afterwards
  // would lose the new id, and the destructor could not remove that source.
  self->retry_timer_ = 0;
  base::guarded("shell: the retry timer", [&] { self->react(recovery::TimerFired{recovery::Timer::Retry}); });
  return G_SOURCE_REMOVE;
}

gboolean PageRecovery::hang_cb(gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  self->hang_timer_ = 0;
  // The page's state is read when the timer fires, not when it was armed, so a page that has
  // answered since is not taken for a hung one.
  base::guarded("shell: the hang timer",
                [&] { self->react(recovery::TimerFired{recovery::Timer::Hang, self->page_answers()}); });
  return G_SOURCE_REMOVE;
}

}  // namespace quarn::shell
