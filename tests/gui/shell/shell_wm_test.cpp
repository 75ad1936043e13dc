// Window operations that need a window manager: minimizing and focus. Runs on an X server of
// its own with openbox (support/with_wm.sh).
#include <gtest/gtest.h>

#include <string>

#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

using gui_test::error_of;
using gui_test::run_until;

class ShellWm : public testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::GtkPlatform::create({"app.quarn.test.wm", "<html></html>"});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    platform->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
  }

  // Returns only once the window is mapped, since the window manager can minimize or focus only a
  // window it manages. The WebWindow is looked up just for its GTK handle.
  std::shared_ptr<shell::Window> shown(const std::string& label) {
    auto built = platform->build_window({.label = label, .url = "about:blank", .inner_size = shell::Size{300, 200}});
    EXPECT_TRUE(built) << built.error();
    if (!built) return nullptr;
    auto web = platform->web_window(label);
    EXPECT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(web->gtk_window())); }, label + " to map"));
    return *built;
  }

  // Gives the state for a failed wait, as in "focused 1, minimized 0, visible 1". A query that
  // fails also reads as 0.
  static std::string flags(shell::Window& w) {
    return "focused " + std::to_string(w.is_focused().value_or(false)) + ", minimized " +
           std::to_string(w.is_minimized().value_or(false)) + ", visible " + std::to_string(w.is_visible().value_or(false));
  }

  std::shared_ptr<shell::GtkPlatform> platform;
};

TEST_F(ShellWm, MinimizeAndUnminimize) {
  auto window = shown("main");
  ASSERT_TRUE(window);
  ASSERT_EQ(window->is_minimized(), false);
  ASSERT_TRUE(window->minimize());
  // The window manager carries out the request and reports back through the main loop, so the new
  // state is waited for.
  ASSERT_TRUE(run_until([&] { return window->is_minimized() == true; }, "the window to minimize", [&] { return flags(*window); }));
  EXPECT_EQ(window->is_visible(), true);  // minimized is not hidden
  ASSERT_TRUE(window->unminimize());
  EXPECT_TRUE(run_until([&] { return window->is_minimized() == false; }, "the window to come back", [&] { return flags(*window); }));
}

TEST_F(ShellWm, FocusMovesBetweenWindows) {
  auto a = shown("a");
  auto b = shown("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set_focus());
  // Both windows are checked, because focus has moved only when one has gained it and the other
  // has lost it.
  ASSERT_TRUE(run_until([&] { return a->is_focused() == true && b->is_focused() == false; }, "a to take the focus",
                        [&] { return "a: " + flags(*a) + "; b: " + flags(*b); }));
  // Moving back to b shows that set_focus() works whichever window had the focus after mapping.
  ASSERT_TRUE(b->set_focus());
  EXPECT_TRUE(run_until([&] { return b->is_focused() == true && a->is_focused() == false; }, "b to take the focus",
                        [&] { return "a: " + flags(*a) + "; b: " + flags(*b); }));
}

TEST_F(ShellWm, FocusNeverShowsAHiddenWindow) {
  auto built = platform->build_window({.label = "hidden", .url = "about:blank", .visible = false});
  ASSERT_TRUE(built) << built.error();
  auto window = *built;
  // Presenting a window in GTK also shows it, so the test checks both the refusal and that the
  // window is still hidden.
  EXPECT_EQ(error_of(window->set_focus()), "the window is not shown");
  EXPECT_EQ(window->is_visible(), false);
}

}  // namespace
}  // namespace quarn
