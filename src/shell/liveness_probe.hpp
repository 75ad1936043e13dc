#pragma once

#include <functional>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quarn::shell {

// Whether a page still answers, asked when a person clicks or moves the pointer over it: the
// engine's own responsiveness follows key presses and scrolls only. Each question is a trivial
// script; one not back within the deadline makes the page count as not answering until it is.
// While the page answers this costs one script run per second of pointer activity at most, and
// nothing without it. A page waiting on its own alert, confirm or prompt is not asked. UI thread
// only; lives as long as the view.
class LivenessProbe {
 public:
  // changed runs whenever answering() flips.
  LivenessProbe(WebKitWebView* view, std::function<void()> changed);
  ~LivenessProbe();
  LivenessProbe(const LivenessProbe&) = delete;
  LivenessProbe& operator=(const LivenessProbe&) = delete;

  bool answering() const { return !overdue_; }

 private:
  void on_input();
  void ask();
  void answered();
  void forget();
  bool script_dialog_shown() const { return !script_dialogs_.empty(); }

  static gboolean input_cb(GtkWidget*, GdkEvent*, gpointer self);
  static void answer_cb(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean deadline_cb(gpointer self);
  static void terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean dialog_cb(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean dialog_shown_cb(gpointer self);
  static void dialog_gone_cb(GtkWidget* dialog, gpointer self);

  // The question out; its answer comes to the probe only while it still points there.
  struct Question {
    LivenessProbe* probe;
  };

  WebKitWebView* view_;
  std::function<void()> changed_;
  Question* asking_ = nullptr;
  bool overdue_ = false;
  gint64 next_ask_ = 0;  // monotonic microseconds
  guint deadline_ = 0;
  guint dialog_lookup_ = 0;
  // The widgets the engine shows the page's own dialogs in, while they are up.
  std::vector<GtkWidget*> children_before_dialog_;
  std::vector<GtkWidget*> script_dialogs_;
};

}  // namespace quarn::shell
