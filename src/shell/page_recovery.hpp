#pragma once

#include <chrono>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/recovery.hpp"
#include "shell/liveness_probe.hpp"

namespace quarn::shell {

// What a window does by itself when its page cannot load, its web process ends or it stops
// responding, and its reload keys. Until one of those happens it only has its signals
// connected: a good start costs nothing more.
//
// A failed load shows the shell's error page (about:blank, so the page bridge never keys it); one
// of the application's own origin is tried again on a backoff and when the network changes (once
// for a burst of changes), one of any other waits for a person; a web process that ends
// reloads the page within a budget, then says it stopped; a page unresponsive for a while gets a
// dialog that offers to wait or to reload. UI thread only; lives as long as the view.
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
  enum class Shown { Page, LoadFailed, Stopped };

  void on_committed();
  bool on_load_failed(const char* uri, GError* error);
  void show_load_failed(const std::string& uri, const std::string& reason, bool own);
  bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool own_origin(const std::string& uri) const;
  void on_terminated(WebKitWebProcessTerminationReason reason);
  void on_responsive_changed();
  void on_network_changed(bool available);
  void on_dialog_response(int response);
  // The engine's own verdict, and the probe's where a click or a pointer move asked the page.
  bool page_answers() const;

  void show_error(Shown kind, const std::string& html);
  void schedule_retry();
  void retry_now();
  void arm_hang_timer();
  void show_hang_dialog();
  void close_hang_dialog();
  static void remove_source(guint& id);

  static void committed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void provisional_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);
  static gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void responsive_cb(GObject*, GParamSpec*, gpointer self);
  static gboolean key_cb(GtkWidget*, GdkEventKey* event, gpointer self);
  static void network_cb(GNetworkMonitor*, gboolean available, gpointer self);
  static void response_cb(GtkDialog*, gint response, gpointer self);
  static gboolean retry_cb(gpointer self);
  static gboolean hang_cb(gpointer self);

  GtkWindow* window_;
  WebKitWebView* view_;
  const std::string label_;
  const std::string app_url_;
  Shown shown_ = Shown::Page;
  bool error_page_loading_ = false;
  bool retried_ = false;      // the failed load is tried again by itself
  std::string provisional_;   // what the load under way asked for
  std::string retry_url_;
  base::Backoff backoff_;
  base::BurstGate network_changes_;
  base::CrashBudget crashes_;
  guint retry_timer_ = 0;
  guint hang_timer_ = 0;
  GtkWidget* hang_dialog_ = nullptr;
  GNetworkMonitor* monitor_ = nullptr;  // GIO's, watched from the first failed load on
  LivenessProbe probe_{view_, [this] { on_responsive_changed(); }};
};

}  // namespace quarn::shell
