/*
 * Runs a quit from its claim to the exit or back again. request_quit claims the gate and stops
 * local execution on a pool thread; success allows the exit and then asks the platform for it,
 * while failure reopens the gate, brings up the main window and shows the reason. The message goes
 * to a replacement dialog if one is set, otherwise to a GTK box that the UI thread runs while the
 * pool thread waits.
 */
#include "lifecycle/quit_gate.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <gtk/gtk.h>

#include "base/activation_token.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/state.hpp"
#include "local_runner/stop.hpp"

namespace quarn::lifecycle {

namespace {

constexpr std::string_view kQuitFailedMessage =
    "Quarn stayed open because local execution has not confirmed it stopped.";

struct DialogSlot {
  std::mutex mutex;
  ErrorDialog dialog;
};

DialogSlot& dialog_slot() {
  static DialogSlot slot;
  return slot;
}

// A message box of its own, with no parent: built and run on the UI thread, awaited here.
void desktop_error_dialog(const std::string& title, const std::string& message) {
  // A promise cannot be copied, so the posted task and the signal handler share this one through
  // the pointer.
  auto dismissed = std::make_shared<std::promise<void>>();
  auto done = dismissed->get_future();
  base::Runtime::global().post_ui([title, message, dismissed] {
    // The message is passed as an argument to "%s", so a percent sign in an error text is not read
    // as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
          auto& promise = *static_cast<std::shared_ptr<std::promise<void>>*>(data);
          base::guarded("quit: the error dialog's response", [&] {
            // Emptying the pointer first means a second response finds nothing to set; setting a
            // promise twice would throw.
            if (promise) std::exchange(promise, nullptr)->set_value();
          });
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        new std::shared_ptr<std::promise<void>>(dismissed),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<void>>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  // The response that ends this wait is handled on the UI thread, so waiting there would never
  // finish.
  done.wait();
}

}  // namespace

void set_error_dialog(ErrorDialog dialog) {
  std::lock_guard<std::mutex> hold(dialog_slot().mutex);
  dialog_slot().dialog = std::move(dialog);
}

void show_error(const std::string& text) {
  ErrorDialog dialog;
  {
    // Only the copy is made under the lock: the dialog may stay open for long, and
    // set_error_dialog must not wait for it.
    std::lock_guard<std::mutex> hold(dialog_slot().mutex);
    dialog = dialog_slot().dialog;
  }
  if (!dialog) dialog = desktop_error_dialog;
  dialog(std::string(kQuitFailedTitle), text);
}

void show_main(const shell::App& app, std::string activation_token) {
  // An implausible token is dropped, but the window is still shown.
  if (!base::plausible_activation_token(activation_token)) activation_token.clear();
  app.post_ui([app, token = std::move(activation_token)] {
    auto main = app.window(std::string(shell::kMainLabel));
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus_activated(token);
  });
}

void roll_back_quit(const shell::App& app) {
  auto& tray = app.state<LocalTrayState>();
  app.state<local_runner::LocalRunnerState>().processes->quitting.store(false);
  tray.stop_attempts.fetch_sub(1);
  tray.quit_requested.store(false);
}

void request_quit(shell::App app, int code) {
  auto& tray = app.state<LocalTrayState>();
  // Of two requests at once, one reads false and goes on; the other reads true and leaves before
  // touching the count.
  if (tray.quit_requested.exchange(true)) return;
  tray.stop_attempts.fetch_add(1);
  // Its own thread at once, whatever burst of other work is queued.
  base::Runtime::global().spawn_blocking([app = std::move(app), code] {
    auto& tray = app.state<LocalTrayState>();
    auto stopped = local_runner::stop_local_execution(app);
    if (stopped) {
      // Nothing the page asked of a runner outlives the program.
      local_runner::end_runner_runs();
      tray.exit_allowed.store(true);
      app.platform().exit(code);
      return;
    }
    // Reopened before the message, which blocks until dismissed, so the user can ask to quit again
    // while it is still up.
    roll_back_quit(app);
    show_main(app);
    show_error(std::string(kQuitFailedMessage) + "\n\n" + stopped.error());
  }, base::Runtime::Lane::Reserve);
}

}  // namespace quarn::lifecycle
