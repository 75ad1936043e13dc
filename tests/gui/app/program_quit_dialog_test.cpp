// A quit whose stop of local execution fails: the main window comes forward and a modal error
// message of its own, with no parent, waits for the user.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "base/runtime.hpp"
#include "commands/web_settings.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/state.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn::app {
namespace {

using gui_test::run_until;

// Looks through GTK's current toplevels and returns null when none matches, so the test can poll
// it both for the dialog's arrival and for its going. The title is checked for null before
// std::string is built from it, since a window may have none. If several match, the last in the
// list is returned.
GtkWidget* find_dialog(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = all; it; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_window_get_title(window) &&
        std::string(gtk_window_get_title(window)) == title && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = GTK_WIDGET(window);
    }
  }
  // The list belongs to the caller but the windows in it are not referenced, so only the list is
  // freed and the returned pointer is borrowed.
  g_list_free(all);
  return found;
}

TEST(QuitDialog, AFailedStopShowsTheMainWindowAndWaitsForTheUser) {
  auto made = shell::GtkPlatform::create({"app.quarn.desktop.staging.dialog", "<p>local</p>"});
  ASSERT_TRUE(made) << made.error();
  auto platform = *made;
  shell::App app(platform);
  app.manage(std::make_shared<local_runner::LocalRunnerState>());
  app.manage(std::make_shared<lifecycle::LocalTrayState>());
  auto built = platform->build_window(commands::main_window_spec("about:blank", std::nullopt, nullptr));
  ASSERT_TRUE(built) << built.error();
  auto main = platform->web_window("main");

  // A holder that failed leaves the setup lock poisoned: the stop cannot run.
  auto& runner = app.state<local_runner::LocalRunnerState>();
  // The throw has to leave the block while the guard is alive, so that the guard is destroyed
  // during unwinding. A guard released in the normal way would leave the lock usable and the stop
  // could succeed.
  try {
    auto held = runner.setup_lock->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }

  lifecycle::request_quit(app, 0);
  GtkWidget* dialog = nullptr;
  // The predicate stores what it finds, so the checks below use the very dialog that ended the
  // wait.
  ASSERT_TRUE(run_until([&] { return (dialog = find_dialog("Local execution needs attention")) != nullptr; },
                        "the error dialog"));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main->gtk_window())));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  gchar* text = nullptr;
  // g_object_get returns a newly allocated copy of the string, which is why it is freed after the
  // comparison.
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_EQ(std::string(text ? text : ""),
            std::string("Quarn stayed open because local execution has not confirmed it stopped.\n\n") +
                std::string(local_runner::kSetupUnavailable));
  g_free(text);

  auto& tray = app.state<lifecycle::LocalTrayState>();
  // A failed stop must leave no quit pending: neither flag is set and no attempt is counted.
  EXPECT_FALSE(tray.quit_requested.load());
  EXPECT_FALSE(tray.exit_allowed.load());
  EXPECT_EQ(tray.stop_attempts.load(), 0u);

  // Answers as the user's OK would. The dialog has to stay up until this response and go away
  // because of it.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_TRUE(run_until([&] { return find_dialog("Local execution needs attention") == nullptr; }, "the dialog gone"));
  base::Runtime::global().drain();
  main->destroy();
}

}  // namespace
}  // namespace quarn::app
