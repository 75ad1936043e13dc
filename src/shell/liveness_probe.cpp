#include "shell/liveness_probe.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/glib_holders.hpp"
#include "base/guarded.hpp"

namespace quarn::shell {
namespace {

// As long as the engine gives a page to answer an input event before it counts it unresponsive.
constexpr guint kAnswerDeadlineMs = 3000;
// Pointer moves come by the hundred: at most one question per second while the page answers.
constexpr gint64 kAskEveryUs = 1000 * 1000;
constexpr const char* kQuestion = "0";

void collect(GtkWidget* child, gpointer into) {
  base::guarded("shell: the child walk", [&] { static_cast<std::vector<GtkWidget*>*>(into)->push_back(child); });
}

std::vector<GtkWidget*> children_of(WebKitWebView* view) {
  std::vector<GtkWidget*> children;
  gtk_container_forall(GTK_CONTAINER(view), collect, &children);
  return children;
}

}  // namespace

LivenessProbe::LivenessProbe(WebKitWebView* view, std::function<void()> changed)
    : view_(view), changed_(std::move(changed)) {
  g_signal_connect(view_, "button-press-event", G_CALLBACK(input_cb), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(input_cb), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(terminated_cb), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(dialog_cb), this);
}

LivenessProbe::~LivenessProbe() {
  if (asking_) asking_->probe = nullptr;
  if (deadline_) g_source_remove(deadline_);
  if (dialog_lookup_) g_source_remove(dialog_lookup_);
  for (GtkWidget* dialog : script_dialogs_) g_signal_handlers_disconnect_by_data(dialog, this);
  g_signal_handlers_disconnect_by_data(view_, this);
}

void LivenessProbe::on_input() {
  if (asking_ || script_dialog_shown()) return;
  if (g_get_monotonic_time() < next_ask_) return;
  ask();
}

void LivenessProbe::ask() {
  asking_ = new Question{this};
  webkit_web_view_evaluate_javascript(view_, kQuestion, -1, nullptr, nullptr, nullptr, answer_cb, asking_);
  deadline_ = g_timeout_add(kAnswerDeadlineMs, deadline_cb, this);
}

void LivenessProbe::answered() {
  if (asking_) std::exchange(asking_, nullptr)->probe = nullptr;
  if (deadline_) g_source_remove(std::exchange(deadline_, 0u));
  next_ask_ = g_get_monotonic_time() + kAskEveryUs;
  if (std::exchange(overdue_, false)) base::guarded("shell: the liveness hook", changed_);
}

// What was asked no longer tells anything: the page's process ended, or it waits on its dialog.
void LivenessProbe::forget() { answered(); }

gboolean LivenessProbe::input_cb(GtkWidget*, GdkEvent*, gpointer self) {
  base::guarded("shell: the input handler", [&] { static_cast<LivenessProbe*>(self)->on_input(); });
  return FALSE;
}

void LivenessProbe::answer_cb(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Question> question(static_cast<Question*>(data));
  GError* raw = nullptr;
  base::GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  base::GErrorPtr error(raw);
  // Whatever the answer, an error of the page's included, it came from a page that runs.
  if (question->probe) question->probe->answered();
}

gboolean LivenessProbe::deadline_cb(gpointer data) {
  auto* self = static_cast<LivenessProbe*>(data);
  self->deadline_ = 0;
  if (self->asking_ && !self->overdue_) {
    self->overdue_ = true;
    base::guarded("shell: the liveness hook", self->changed_);
  }
  return G_SOURCE_REMOVE;
}

void LivenessProbe::terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  static_cast<LivenessProbe*>(self)->forget();
}

// The engine puts the page's dialog up as a child of the view, after this handler and without
// letting later ones run: the new child is looked for once it has.
gboolean LivenessProbe::dialog_cb(WebKitWebView* view, WebKitScriptDialog*, gpointer data) {
  auto* self = static_cast<LivenessProbe*>(data);
  base::guarded("shell: the script-dialog handler", [&] { self->children_before_dialog_ = children_of(view); });
  if (!self->dialog_lookup_) self->dialog_lookup_ = g_idle_add_full(G_PRIORITY_HIGH, dialog_shown_cb, self, nullptr);
  return FALSE;
}

// The page waits on its dialog until the widget goes.
gboolean LivenessProbe::dialog_shown_cb(gpointer data) {
  auto* self = static_cast<LivenessProbe*>(data);
  self->dialog_lookup_ = 0;
  base::guarded("shell: the script-dialog lookup", [&] {
    const auto before = std::exchange(self->children_before_dialog_, {});
    for (GtkWidget* child : children_of(self->view_)) {
      if (std::find(before.begin(), before.end(), child) != before.end()) continue;
      if (std::find(self->script_dialogs_.begin(), self->script_dialogs_.end(), child) != self->script_dialogs_.end())
        continue;
      self->script_dialogs_.push_back(child);
      g_signal_connect(child, "destroy", G_CALLBACK(dialog_gone_cb), self);
    }
    if (self->script_dialog_shown()) self->forget();
  });
  return G_SOURCE_REMOVE;
}

void LivenessProbe::dialog_gone_cb(GtkWidget* dialog, gpointer data) {
  auto* self = static_cast<LivenessProbe*>(data);
  std::erase(self->script_dialogs_, dialog);
}

}  // namespace quarn::shell
