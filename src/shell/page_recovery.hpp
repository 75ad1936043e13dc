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
// A failed load shows the shell's error page (about:blank, so the page bridge never keys it) and
// tries the URL again on a backoff and whenever the network changes; a web process that ends
// reloads the page within a budget, then says it stopped; a page unresponsive for a while gets a
// dialog that offers to wait or to reload. UI thread only; lives as long as the view.
class PageRecovery {
 public:
  PageRecovery(GtkWindow* window, WebKitWebView* view, std::string label);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // Ctrl+R and F5; with Shift, without the cache. On the shell's own page: the URL it stands for.
  void reload(bool bypass_cache);

 private:
  enum class Shown { Page, LoadFailed, Stopped };

  void on_committed();
  bool on_load_failed(const char* uri, GError* error);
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
  Shown shown_ = Shown::Page;
  bool error_page_loading_ = false;
  std::string retry_url_;
  base::Backoff backoff_;
  base::CrashBudget crashes_;
  guint retry_timer_ = 0;
  guint hang_timer_ = 0;
  GtkWidget* hang_dialog_ = nullptr;
  GNetworkMonitor* monitor_ = nullptr;  // GIO's, watched from the first failed load on
  LivenessProbe probe_{view_, [this] { on_responsive_changed(); }};
};

}  // namespace quarn::shell
