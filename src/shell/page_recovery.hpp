#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/liveness_probe.hpp"
#include "shell/recovery_machine.hpp"

namespace quarn::shell {

// The view's side of a window's recovery (RecoveryMachine decides): its signals, the reload keys
// and the timers become the machine's events, the machine's actions become calls on the view,
// the timers and the not-responding dialog. Until a page fails, ends or hangs it only has its
// signals connected: a good start costs nothing more. UI thread only; lives as long as the view.
class PageRecovery {
 public:
  // app_url: the application's base URL (GtkPlatform::Options).
  PageRecovery(GtkWindow* window, WebKitWebView* view, std::string label, std::string app_url);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // Ctrl+R and F5; with Shift, without the cache. On the shell's own page: the URL it stands for.
  void reload(bool bypass_cache);

 private:
  // What the machine answers is done at once; decision: the policy decision the event came with.
  bool react(const recovery::Event& event, WebKitPolicyDecision* decision = nullptr);
  void apply(const recovery::Action& action, WebKitPolicyDecision* decision);
  // The engine's own verdict, and the probe's where a click or a pointer move asked the page.
  bool page_answers() const;
  void on_answer_changed();
  void show_hang_dialog();
  void close_hang_dialog();
  guint& timer(recovery::Timer which) { return which == recovery::Timer::Retry ? retry_timer_ : hang_timer_; }
  static void remove_source(guint& id);

  static void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);
  static gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void responsive_cb(GObject*, GParamSpec*, gpointer self);
  static gboolean key_cb(GtkWidget*, GdkEventKey* event, gpointer self);
  static void network_cb(GNetworkMonitor*, gboolean available, gpointer self);
  static void response_cb(GtkDialog*, gint response, gpointer self);
  static gboolean retry_cb(gpointer self);
  static gboolean hang_cb(gpointer self);

  GtkWindow* window_;
  WebKitWebView* view_;
  RecoveryMachine machine_;
  guint retry_timer_ = 0;
  guint hang_timer_ = 0;
  GtkWidget* hang_dialog_ = nullptr;
  GNetworkMonitor* monitor_ = nullptr;  // GIO's, watched from the first failed load on
  LivenessProbe probe_{view_, [this] { on_answer_changed(); }};
};

}  // namespace quarn::shell
