/*
 * Checks which requests `show_main` makes of the main window, in what order, and on which turn of
 * the UI loop. `OrderWindow` writes down each request as it arrives, and `pump` runs what
 * `show_main` has queued, so the list is empty before the pump and complete after it.
 */
#include "lifecycle/quit_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.hpp"

namespace quarn::lifecycle {
namespace {

// Remembers the order of the requests, and refuses those it is told to.
class OrderWindow : public test::FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  base::Status show() override { return note("show"); }
  base::Status unminimize() override { return note("unminimize"); }
  base::Status set_focus() override { return note("focus"); }
  // An empty token falls back to plain `set_focus`, which does its own noting, so either path adds
  // a single entry.
  base::Status set_focus_activated(const std::string& token) override {
    return token.empty() ? set_focus() : note("focus with " + token);
  }
  std::vector<std::string> asked;
  bool refuse = false;

 private:
  base::Status note(const std::string& what) {
    ui_only(what.c_str());
    // Noted before the refusal, so a refused request still appears in the list and the order can
    // be checked in both modes.
    asked.push_back(what);
    if (refuse) return base::fail(what + " refused");
    return {};
  }
};

TEST(ShowMain, ShowsThenUnminimizesThenFocusesEvenWhenEachIsRefused) {
  for (bool refuse : {false, true}) {
    for (std::string token : {"", "launcher-token"}) {
      auto platform = std::make_shared<test::FakePlatform>();
      shell::App app(platform);
      auto main = platform->put(std::make_shared<OrderWindow>("main", "https://staging.quarn.app/desktop"));
      main->refuse = refuse;
      show_main(app, token);
      EXPECT_TRUE(main->asked.empty()) << "asked before the UI loop ran";
      // One queued task carries all three requests, so the pump counts one and not three.
      EXPECT_EQ(platform->pump(), 1);
      std::string focus = token.empty() ? "focus" : "focus with " + token;
      EXPECT_EQ(main->asked, (std::vector<std::string>{"show", "unminimize", focus})) << "refused: " << refuse;
    }
  }
}

TEST(ShowMain, WithoutAMainWindowNothingIsAsked) {
  auto platform = std::make_shared<test::FakePlatform>();
  shell::App app(platform);
  auto child = platform->put(std::make_shared<OrderWindow>("child-1", "https://staging.quarn.app/desktop"));
  show_main(app);
  // The task is queued even with no main window; the child must not be taken in its place.
  EXPECT_EQ(platform->pump(), 1) << "the requests are made on the UI thread";
  EXPECT_TRUE(child->asked.empty());
}

}  // namespace
}  // namespace quarn::lifecycle
