/*
 * Feeds run events and second launches to the app's handlers, with a fake platform and fake
 * windows recording the effects. An exit request is first prevented; the gate then stops local
 * execution and asks the platform to exit, and that second request passes. LocalTrayState carries
 * the gate's progress between those steps. The gate's outcome comes after the handler returns, so
 * tests wait on the platform's recorded exits before checking it.
 */
#include "app/run_events.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "gate_checks.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/state.hpp"

namespace quarn::app {
namespace {

using lifecycle::LocalTrayState;
using shell::RunEvent;
using test::FakePlatform;
using test::FakeWindow;

// Titles and messages passed to the error dialog hook, in order. The mutex must be held for access
// to shown, as the hook may run while a test is waiting.
struct Dialog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

class RunEvents : public ::testing::Test {
 protected:
  // Both states are registered before a test sends its first event, since the gate works on them
  // through app. The data directory lies inside the temporary one.
  RunEvents() : platform(std::make_shared<FakePlatform>()), app(platform) {
    app.manage(std::make_shared<LocalTrayState>());
    app.manage(std::make_shared<local_runner::LocalRunnerState>());
    platform->data_dir = dir.path() / "data";
    main = platform->add("main");
    child = platform->add("child-2a");
    lifecycle::set_error_dialog([this](const std::string& title, const std::string& message) {
      {
        // The inner block releases the lock before the exit call wakes the test, which takes the
        // same mutex to read shown.
        std::lock_guard<std::mutex> hold(dialog.mutex);
        dialog.shown.emplace_back(title, message);
      }
      // Wakes a test waiting on the platform.
      platform->exit(-1000);
    });
  }
  // The hook is global and captures this fixture, so it must be cleared before the members go.
  ~RunEvents() override { lifecycle::set_error_dialog(nullptr); }

  LocalTrayState& tray() { return app.state<LocalTrayState>(); }

  // Declaration order counts: app is built from platform, and dir is destroyed last, after
  // everything that may use its path.
  test::TempDir dir;
  std::shared_ptr<FakePlatform> platform;
  shell::App app;
  std::shared_ptr<FakeWindow> main, child;
  Dialog dialog;
};

TEST_F(RunEvents, AnExitWaitsAtTheGateThenGoesAheadWithItsCode) {
  auto first = RunEvent::exit_requested(3);
  on_run_event(app, first);
  EXPECT_TRUE(first.prevented());
  // The handler has only held the exit back at this point; the gate's own exit call arrives later.
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); }));
  EXPECT_EQ(platform->exits, std::vector<int>{3});
  EXPECT_TRUE(tray().exit_allowed.load());
  // One quit makes exactly one attempt to stop local execution.
  EXPECT_EQ(tray().stop_attempts.load(), 1u);

  // The exit the gate asked for comes back and passes.
  auto second = RunEvent::exit_requested(3);
  on_run_event(app, second);
  EXPECT_FALSE(second.prevented());
}

// A request with no code is held like any other, and the gate then supplies 0.
TEST_F(RunEvents, AnExitWithoutACodeQuitsWithZero) {
  auto event = RunEvent::exit_requested(std::nullopt);
  on_run_event(app, event);
  EXPECT_TRUE(event.prevented());
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); }));
  EXPECT_EQ(platform->exits, std::vector<int>{0});
}

TEST_F(RunEvents, AnExitWhileAQuitIsUnderWayIsHeldAndNotRepeated) {
  // Set by hand to stand for a quit already in progress, without running one.
  tray().quit_requested.store(true);
  auto event = RunEvent::exit_requested(5);
  on_run_event(app, event);
  EXPECT_TRUE(event.prevented());
  // The request is swallowed: no second stop begins and code 5 never reaches the platform.
  EXPECT_EQ(tray().stop_attempts.load(), 0u);
  EXPECT_TRUE(platform->exits.empty());
}

TEST_F(RunEvents, AFailedStopOpensTheGateAgainAndTellsTheUser) {
  platform->data_dir.reset();  // the connections cannot even be listed
  auto event = RunEvent::exit_requested(0);
  on_run_event(app, event);
  EXPECT_TRUE(event.prevented());
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); }));
  // A single entry shows that the gate did not go on to exit with the requested 0.
  EXPECT_EQ(platform->exits, std::vector<int>{-1000});  // only the dialog's wake-up
  platform->pump();  // the window was asked forward before the dialog came
  {
    std::lock_guard<std::mutex> hold(dialog.mutex);
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0].first, "Local execution needs attention");
    EXPECT_FALSE(dialog.shown[0].second.empty());
  }
  test::expect_gate_rolled_back(app, *main);

  // The gate works again.
  platform->data_dir = dir.path() / "data";
  auto again = RunEvent::exit_requested(4);
  on_run_event(app, again);
  EXPECT_TRUE(again.prevented());
  // The dialog's -1000 is still recorded, so the second entry is the one this retry produces.
  ASSERT_TRUE(platform->wait_for([&] { return platform->exits.size() == 2; }));
  EXPECT_EQ(platform->exits.back(), 4);
}

TEST_F(RunEvents, WithoutAShownTrayIconClosingTheMainWindowQuitsThroughTheGate) {
  // The child's close comes first and must leave quit_requested unset, so the quit that follows
  // can only come from the main window.
  auto child_close = RunEvent::close_requested("child-2a");
  on_run_event(app, child_close);
  EXPECT_FALSE(child_close.prevented());
  EXPECT_FALSE(tray().quit_requested.load()) << "a child window's close is no quit";

  // Nothing would lead back to a minimized window: the close stops local execution and exits.
  auto main_close = RunEvent::close_requested("main");
  on_run_event(app, main_close);
  EXPECT_TRUE(main_close.prevented());
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); }));
  // A close carries no exit code, so the quit ends with 0.
  EXPECT_EQ(platform->exits, std::vector<int>{0});
  EXPECT_TRUE(tray().exit_allowed.load());
  EXPECT_EQ(main->minimizes, 0);
}

TEST_F(RunEvents, OtherEventsChangeNothing) {
  auto ready = RunEvent::ready();
  on_run_event(app, ready);
  auto exit = RunEvent::exit(0);
  on_run_event(app, exit);
  EXPECT_FALSE(tray().quit_requested.load());
  EXPECT_EQ(main->shows, 0);
}

TEST_F(RunEvents, ASecondLaunchBringsTheMainWindowForwardWithItsToken) {
  on_second_instance(app, {"quarn-staging"}, "/", "launcher-token");
  // The window calls are checked only after the platform's queued work has been pumped.
  platform->pump();
  EXPECT_EQ(main->shows, 1);
  EXPECT_EQ(main->unminimizes, 1);
  EXPECT_EQ(main->focus_requests, 1);
  EXPECT_EQ(main->focus_tokens, std::vector<std::string>{"launcher-token"});
  EXPECT_EQ(child->shows, 0);
  // With the main window gone, a further launch must be harmless; this call also leaves out the
  // token.
  platform->remove("main");
  on_second_instance(app, {"quarn-staging"}, "/");  // nothing to show, nothing fails
  platform->pump();
}

}  // namespace
}  // namespace quarn::app
