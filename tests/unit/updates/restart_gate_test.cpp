// The restart side of the quit gate, with real runner processes (the fake runner) to stop.

#include "lifecycle/restart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/runtime.hpp"
#include "local_runner/state.hpp"
#include "update_world.hpp"

namespace quarn::updates::test {
namespace {

// Checks that a restart and a quit compete for one way out, and that a restart is allowed only
// once local execution has been halted. Each test connects to a fake runner whose behaviour is set
// by JSON, calls into `lifecycle` with `app_`, then compares the `gate()` tuple and the number of
// halt runs recorded in the runner's directory. `SetUp` selects the fake runner before a test
// connects.
class RestartGate : public UpdateWorld {
 protected:
  void SetUp() override { use_fake_runner(); }

  static void steer_ok(const fs::path& dir) { write_file(dir / "fake-runner.json", base::Json::object().dump()); }
  std::size_t halts(const fs::path& dir) { return local_runner::test::runner_runs(dir, "halt").size(); }
};

TEST_F(RestartGate, StopsLocalExecutionThenAllowsTheExit) {
  auto dir = connect(base::Json::object());
  auto prepared = lifecycle::prepare_restart(app_);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(halts(dir), 1u);
  EXPECT_EQ(gate(), std::make_tuple(true, 1u, true, true));
}

TEST_F(RestartGate, RefusesWhileAQuitHoldsTheWayOut) {
  auto dir = connect(base::Json::object());
  // Set by hand, these fields put a quit in progress without running one, so a halt counted below
  // could only come from the refused restart.
  tray_->quit_requested = true;
  tray_->stop_attempts = 1;
  auto prepared = lifecycle::prepare_restart(app_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Quarn is already shutting down");
  EXPECT_EQ(halts(dir), 0u);
  EXPECT_EQ(gate(), std::make_tuple(true, 1u, false, false)) << "the quit's own counts stay as they were";
}

TEST_F(RestartGate, FailedStopOpensTheGateAgainWithTheStopsText) {
  auto dir = connect({{"halt", {{"exitCode", 1}, {"stderr", "runner is busy\n"}}}});
  auto prepared = lifecycle::prepare_restart(app_);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("runner is busy"), std::string::npos) << prepared.error();
  EXPECT_EQ(gate(), std::make_tuple(false, 0u, false, false));
  // Open again: the next restart stops once more.
  steer_ok(dir);
  // The steering file had to be replaced first, or this halt would fail as well. The count of 2
  // includes the failed one.
  EXPECT_TRUE(lifecycle::prepare_restart(app_));
  EXPECT_EQ(halts(dir), 2u);
}

TEST_F(RestartGate, RollBackAfterAnAllowedRestartOpensTheGate) {
  connect(base::Json::object());
  ASSERT_TRUE(lifecycle::prepare_restart(app_));
  lifecycle::roll_back_restart(app_);
  EXPECT_EQ(gate(), std::make_tuple(false, 0u, false, false));
}

// Quits and restarts raced from many threads at once: one of them claims the way out, and
// local execution is stopped exactly once.
TEST_F(RestartGate, ManyQuitsAndRestartsAtOnceGiveOneStop) {
  // The 200 ms delay keeps the winning stop running while the other threads reach the gate.
  auto dir = connect({{"halt", {{"delayMs", 200}}}});
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> restarts{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is copied because the loop goes on changing it; the references stay valid because all
    // threads are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2 == 0) {
        lifecycle::request_quit(app_, 4);
      } else if (auto prepared = lifecycle::prepare_restart(app_); prepared) {
        ++restarts;
      } else {
        EXPECT_EQ(prepared.error(), "Quarn is already shutting down");
        ++refusals;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return restarts + platform_->exit_codes().size() >= 1; }))
      << "neither a quit nor a restart finished";
  // Drained before the exact counts, so a second exit from work still queued would show.
  base::Runtime::global().drain();
  EXPECT_EQ(restarts + platform_->exit_codes().size(), 1u);
  EXPECT_EQ(halts(dir), 1u);
  EXPECT_EQ(gate(), std::make_tuple(true, 1u, true, true));
  // Of 8 restarts, either all 8 are refused because a quit won, or 7 are and 1 succeeds.
  EXPECT_EQ(refusals + restarts, kThreads / 2) << "every other restart was refused";
}

}  // namespace
}  // namespace quarn::updates::test
