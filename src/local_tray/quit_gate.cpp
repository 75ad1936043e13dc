/*
 * Ends the program once local execution has stopped, and brings the main window back when it has
 * not. request_quit claims the quit in LocalTrayState and stops the runs on a blocking thread. It
 * then exits, or gives up the claim and reports the error over the main window.
 */
#include "local_tray/quit_gate.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/runtime.hpp"
#include "local_runner/state.hpp"
#include "local_runner/stop.hpp"

namespace quarn::local_tray {

namespace {


struct DialogSlot {
  std::mutex mutex;
  ErrorDialog dialog;
};

DialogSlot& dialog_slot() {
  static DialogSlot slot;
  return slot;
}

void show_error(const std::string& title, const std::string& message) {
  ErrorDialog dialog;
  {
    std::lock_guard<std::mutex> hold(dialog_slot().mutex);
    dialog = dialog_slot().dialog;
  }
  // The copy is called with the mutex released, so a dialog that itself calls set_error_dialog
  // does not lock it twice.
  if (dialog) return dialog(title, message);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

}  // namespace

void set_error_dialog(ErrorDialog dialog) {
  std::lock_guard<std::mutex> hold(dialog_slot().mutex);
  dialog_slot().dialog = std::move(dialog);
}

void show_main(const shell::App& app) {
  app.post_ui([app] {
    auto main = app.window(std::string(shell::kMainLabel));
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  });
}

void request_quit(shell::App app, int code) {
  auto& tray = app.state<LocalTrayState>();
  // The exchange lets one caller through: a second request during a pending quit sees true and
  // leaves stop_attempts alone.
  if (tray.quit_requested.exchange(true)) return;
  tray.stop_attempts.fetch_add(1);
  base::Runtime::global().spawn_blocking([app = std::move(app), code] {
    auto& tray = app.state<LocalTrayState>();
    auto stopped = local_runner::stop_local_execution(app);
    if (stopped) {
      tray.exit_allowed.store(true);
      app.platform().exit(code);
      return;
    }
    app.state<local_runner::LocalRunnerState>().processes->quitting.store(false);
    tray.stop_attempts.fetch_sub(1);
    // Cleared before the dialog, so quitting can be tried again while it is open.
    tray.quit_requested.store(false);
    show_main(app);
    show_error(std::string(kQuitFailedTitle), stopped.error());
  });
}

}  // namespace quarn::local_tray
