// The window-state facility on real GTK windows: saved when a window closes, restored when one
// is built, and never showing or hiding one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "helpers.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"
#include "shell/window_state.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using gui_test::run_until;
using shell::PageLoadEvent;
using shell::RunEvent;
using shell::WindowSpec;
using shell::WindowState;

// Each test gets a new platform and a state file in its own temporary folder. Tests that need
// earlier state write the file first, then call start(), then build(), because the store has to be
// hooked in before the window it should restore exists.
class WindowStateWindows : public testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::GtkPlatform::create({"app.quarn.test.window_state", "<html>fallback</html>"});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    // The tests go on after their last window closes.
    platform->set_run_event_handler([](RunEvent& event) {
      if (event.kind() == RunEvent::Kind::ExitRequested) event.prevent();
    });
    file = dir / ".window-state.json";
  }

  // A fresh store over the file, as at each start of the program.
  std::shared_ptr<WindowState> start() {
    auto store = WindowState::create(file);
    // Replaces the hook of any earlier store, so windows built from now on are handled by the new
    // one.
    platform->set_web_view_hook(store->hook());
    return store;
  }

  std::shared_ptr<shell::WebWindow> build(WindowSpec spec) {
    // Copied before the spec is moved away, since the label is needed afterwards to look the
    // window up.
    auto label = spec.label;
    auto built = platform->build_window(std::move(spec));
    EXPECT_TRUE(built) << built.error();
    return built ? platform->web_window(label) : nullptr;
  }

  // Mapped is stronger than visible: GTK sets the visible flag as soon as a window is shown, while
  // mapping follows later, which is why the tests wait for it in the main loop.
  static bool mapped(shell::WebWindow& window) { return gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())); }

  static std::string size_of(shell::WebWindow& window) {
    int width = 0, height = 0;
    gtk_window_get_size(window.gtk_window(), &width, &height);
    return std::to_string(width) + "x" + std::to_string(height);
  }

  static std::string position_of(shell::WebWindow& window) {
    int x = 0, y = 0;
    gtk_window_get_position(window.gtk_window(), &x, &y);
    return std::to_string(x) + "," + std::to_string(y);
  }

  // Closes the window and runs the main loop until the platform no longer knows the label. Callers
  // drop their own pointer first, as this function drops its own before waiting, so that no test
  // reference keeps the window alive.
  testing::AssertionResult closed(const std::string& label) {
    auto window = platform->web_window(label);
    if (!window) return testing::AssertionFailure() << "no window " << label;
    if (auto ok = window->close(); !ok) return testing::AssertionFailure() << ok.error();
    window.reset();
    return run_until([&] { return !platform->window(label); }, "window " + label + " to close");
  }

  std::shared_ptr<shell::GtkPlatform> platform;
  test::TempDir temp;
  fs::path dir = temp.path(), file;
};

TEST_F(WindowStateWindows, ASizeAndPlaceSavedAtCloseComeBackOnAHiddenWindow) {
  auto store = start();
  auto window = build({.label = "main", .inner_size = shell::Size{400, 300}});
  ASSERT_TRUE(window);
  ASSERT_TRUE(run_until([&] { return mapped(*window); }, "the window to map"));
  // Resizing and moving are requests that take effect later, through the main loop, so the result
  // has to be waited for.
  gtk_window_resize(window->gtk_window(), 700, 500);
  gtk_window_move(window->gtk_window(), 120, 80);
  ASSERT_TRUE(run_until(
      [&] {
        // Waits on the store and not on the window, because what the store has recorded is what
        // the close writes out. Closing as soon as GTK reports 700x500 could come before the
        // record.
        auto saved = store->saved("main");
        return saved && saved->width == 700 && saved->height == 500 && saved->x == 120 && saved->y == 80;
      },
      "the new size and place to be recorded", [&] { return size_of(*window) + " at " + position_of(*window); }));
  window.reset();
  ASSERT_TRUE(closed("main"));
  auto text = test::read_file(file).value_or("");
  auto json = base::parse_json(text);
  ASSERT_TRUE(json) << text;
  EXPECT_EQ((*json)["main"]["width"], 700) << text;
  EXPECT_EQ((*json)["main"]["height"], 500) << text;
  EXPECT_EQ((*json)["main"]["x"], 120) << text;
  EXPECT_EQ((*json)["main"]["y"], 80) << text;
  // Visibility is not stored, so a saved state has nothing to say about showing a window.
  EXPECT_FALSE((*json)["main"].contains("visible")) << text;

  // The next start restores them before the hidden window is ever shown.
  store = start();
  // The spec asks for 400x300 again, so the 700x500 found below can only come from the file.
  window = build({.label = "main", .inner_size = shell::Size{400, 300}, .visible = false});
  ASSERT_TRUE(window);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())));
  EXPECT_EQ(size_of(*window), "700x500");
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(run_until([&] { return mapped(*window); }, "the window to map"));
  // The place is checked after showing, once the window is mapped; the size could already be
  // checked while it was hidden.
  EXPECT_TRUE(run_until([&] { return size_of(*window) == "700x500" && position_of(*window) == "120,80"; },
                        "the restored size and place", [&] { return size_of(*window) + " at " + position_of(*window); }));
}

TEST_F(WindowStateWindows, AStateThatSaysVisibleNeverShowsAHiddenWindow) {
  // Pairs the flag that must be ignored with three values that must be applied, so the test cannot
  // pass merely because the whole file was skipped.
  std::ofstream(file) << R"({"main":{"visible":true,"decorated":false,"width":640,"height":480}})";
  auto store = start();
  int finished = 0;
  auto window = build({.label = "main",
                       .url = "about:blank",
                       .visible = false,
                       .on_page_load = [&](shell::Window&, PageLoadEvent event, const std::string&) {
                         if (event == PageLoadEvent::Finished) ++finished;
                       }});
  ASSERT_TRUE(window);
  // Looks at visibility after the page has finished loading, and not just after the build, so that
  // a window shown in between would be noticed.
  ASSERT_TRUE(run_until([&] { return finished > 0; }, "the page to load"));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())));
  EXPECT_FALSE(mapped(*window));
  // The other flags were restored.
  EXPECT_FALSE(gtk_window_get_decorated(window->gtk_window()));
  EXPECT_EQ(size_of(*window), "640x480");
}

TEST_F(WindowStateWindows, AShownWindowStaysShownAndEachLabelKeepsItsOwnState) {
  // The reverse of the test above: the file says hidden, the spec leaves the window shown, and the
  // spec has to win. The two labels have different sizes so that a mix-up would show.
  std::ofstream(file) << R"({"main":{"visible":false,"width":500,"height":400},"child-7a":{"width":300,"height":200}})";
  auto store = start();
  auto main = build({.label = "main"});
  auto child = build({.label = "child-7a"});
  ASSERT_TRUE(main && child);
  ASSERT_TRUE(run_until([&] { return mapped(*main) && mapped(*child); }, "both windows to map"));
  EXPECT_TRUE(run_until([&] { return size_of(*main) == "500x400" && size_of(*child) == "300x200"; },
                        "each window's own size", [&] { return size_of(*main) + " and " + size_of(*child); }));

  // Closing one window writes the states of both.
  gtk_window_resize(child->gtk_window(), 350, 250);
  // saved() may return nothing, so it is tested before its width is read.
  ASSERT_TRUE(run_until([&] { return store->saved("child-7a") && store->saved("child-7a")->width == 350; },
                        "the child's new size to be recorded", [&] { return size_of(*child); }));
  child.reset();
  ASSERT_TRUE(closed("child-7a"));
  auto json = base::parse_json(test::read_file(file).value_or(""));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["child-7a"]["width"], 350);
  // The main window is still open here and was never closed, yet its width must be in the file.
  EXPECT_EQ((*json)["main"]["width"], 500);
}

TEST_F(WindowStateWindows, ACorruptFileLeavesTheWindowAsBuiltAndIsReplacedAtClose) {
  // Cut off in the middle of a number, as after an interrupted write. No part of it may be used,
  // so the window keeps 420x320.
  std::ofstream(file) << "{\"main\": {\"width\": 9";
  auto store = start();
  auto window = build({.label = "main", .inner_size = shell::Size{420, 320}});
  ASSERT_TRUE(window);
  ASSERT_TRUE(run_until([&] { return mapped(*window) && size_of(*window) == "420x320"; }, "the built size",
                        [&] { return size_of(*window); }));
  window.reset();
  ASSERT_TRUE(closed("main"));
  auto json = base::parse_json(test::read_file(file).value_or(""));
  ASSERT_TRUE(json) << test::read_file(file).value_or("");
  // The file parses again and holds the built width, so the broken text was replaced and not added
  // to.
  EXPECT_EQ((*json)["main"]["width"], 420);
}

// Whether the platform hands the view over before or after putting it into its window.
TEST_F(WindowStateWindows, AViewPutIntoItsWindowAfterTheHookIsFollowedThere) {
  std::ofstream(file) << R"({"late":{"width":333,"height":222,"decorated":false}})";
  // Built while no hook is set on the platform, so the store is not attached to this window's
  // view. It serves to give the hook a window labelled "late".
  auto named = build({.label = "late", .visible = false});
  ASSERT_TRUE(named);
  auto store = WindowState::create(file);
  GtkWidget* view = webkit_web_view_new();
  // A new widget has a floating reference that its first container would take over. Sinking it
  // gives the test a reference of its own, which keeps the view alive through the hook and the
  // destruction of the window until the final unref.
  g_object_ref_sink(view);
  // The view has no parent at this point, so the store cannot restore anything yet and has to wait
  // until the view is placed.
  store->hook()(WEBKIT_WEB_VIEW(view), nullptr, named);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Differs from the saved 333x222, so a skipped restore would be seen.
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_container_add(GTK_CONTAINER(window), view);
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window)));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  EXPECT_EQ(width, 333);
  EXPECT_EQ(height, 222);
  gtk_widget_destroy(window);
  g_object_unref(view);
}

TEST_F(WindowStateWindows, TheStatesAreSavedWhenTheApplicationExits) {
  auto store = start();
  auto code = platform->run([&]() -> base::Status {
    auto built = platform->build_window({.label = "main", .inner_size = shell::Size{510, 410}});
    if (!built) return base::fail(built.error());
    // Exits as soon as the shown window's state is known; the window is still open then.
    g_timeout_add(10, +[](gpointer data) -> gboolean {
      auto* shell = static_cast<shell::GtkPlatform*>(data);
      auto window = shell->web_window("main");
      if (!window || !mapped(*window) || size_of(*window) != "510x410") return G_SOURCE_CONTINUE;
      // A forced exit ends the loop although the fixture's handler prevents exit requests.
      shell->exit_forced(0);
      return G_SOURCE_REMOVE;
    }, platform.get());
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  auto json = base::parse_json(test::read_file(file).value_or(""));
  ASSERT_TRUE(json) << test::read_file(file).value_or("");
  EXPECT_EQ((*json)["main"]["width"], 510);
  EXPECT_EQ((*json)["main"]["height"], 410);
}

}  // namespace
}  // namespace quarn
