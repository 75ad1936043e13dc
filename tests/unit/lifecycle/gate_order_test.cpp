// The order in which the gate opens again after a failed stop. A quit or restart that claims the
// way out the moment `quit_requested` falls must find every other field already reset, or the
// late resets would undo what the new claim set up.
//
// A reader on another thread races each roll-back, reading the fields in the reverse of the
// order they must be written. All of them are sequentially consistent atomics, so once the reader
// sees a field's new value, every field written before it must show its new value too.

#include "lifecycle/quit_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "fakes.hpp"
#include "lifecycle/restart.hpp"
#include "local_runner/state.hpp"

namespace quarn::lifecycle {
namespace {

using namespace std::chrono_literals;

// Notes what the gate looked like when the main window was asked to show itself.
class GateWindow : public test::FakeWindow {
 public:
  GateWindow(LocalTrayState& tray, local_runner::RunnerProcesses& processes)
      : FakeWindow("main", "https://staging.quarn.app/desktop"), tray_(tray), processes_(processes) {}
  base::Status show() override {
    open_at_show = !tray_.quit_requested && tray_.stop_attempts == 0 && !processes_.quitting;
    return FakeWindow::show();
  }
  std::atomic<bool> open_at_show{false};

 private:
  LocalTrayState& tray_;
  local_runner::RunnerProcesses& processes_;
};

class GateOrder : public testing::Test {
 protected:
  GateOrder()
      : platform_(std::make_shared<test::FakePlatform>()),
        app_(platform_),
        tray_(std::make_shared<LocalTrayState>()),
        runner_(std::make_shared<local_runner::LocalRunnerState>()) {
    app_.manage(tray_);
    app_.manage(runner_);
    set_error_dialog([this](const std::string&, const std::string&) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++dialogs_;
      dismissed_.notify_all();
    });
  }
  ~GateOrder() override {
    base::Runtime::global().drain();
    set_error_dialog(nullptr);
  }
  // A stop that fails at once, leaving `quitting` set as a stop that got under way does.
  void fail_every_stop() {
    try {
      auto held = runner_->setup_lock->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  bool dialogs_reach(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return dismissed_.wait_for(hold, 30s, [&] { return dialogs_ >= count; });
  }
  std::atomic<bool>& quitting() { return runner_->processes->quitting; }

  std::shared_ptr<test::FakePlatform> platform_;
  shell::App app_;
  std::shared_ptr<LocalTrayState> tray_;
  std::shared_ptr<local_runner::LocalRunnerState> runner_;
  std::mutex mutex_;
  std::condition_variable dismissed_;
  int dialogs_ = 0;
};

TEST_F(GateOrder, AFailedRestartResetsQuittingThenExitThenTheCountThenTheClaim) {
  constexpr int kRounds = 100'000;
  // Odd while a roll-back runs: the reader judges only what it read within one odd value.
  std::atomic<int> round{0};
  std::atomic<bool> done{false};
  std::atomic<int> judged{0};
  std::string broken;
  std::thread reader([&] {
    while (!done) {
      const int before = round;
      if (before % 2 == 0) continue;
      const bool claimed = tray_->quit_requested;
      const unsigned attempts = tray_->stop_attempts;
      const bool exit_allowed = tray_->exit_allowed;
      const bool stopping = quitting();
      if (round != before) continue;
      ++judged;
      if ((!claimed && (attempts != 0 || exit_allowed || stopping)) || (attempts == 0 && (exit_allowed || stopping)) ||
          (!exit_allowed && stopping)) {
        broken = "claim " + std::to_string(claimed) + ", attempts " + std::to_string(attempts) + ", exit " +
                 std::to_string(exit_allowed) + ", quitting " + std::to_string(stopping);
        done = true;
      }
    }
  });
  for (int i = 0; i < kRounds && !done; ++i) {
    // The gate as a successful restart preparation leaves it.
    tray_->quit_requested = true;
    tray_->stop_attempts = 1;
    tray_->exit_allowed = true;
    quitting() = true;
    ++round;
    roll_back_restart(app_);
    ++round;
  }
  done = true;
  reader.join();
  EXPECT_EQ(broken, "") << "a reader saw a later reset before an earlier one";
  EXPECT_GT(judged, 0) << "the reader never ran beside a roll-back";
}

TEST_F(GateOrder, AFailedQuitResetsQuittingThenTheCountThenTheClaimBeforeItShowsTheWindow) {
  auto main = platform_->put(std::make_shared<GateWindow>(*tray_, *runner_->processes));
  fail_every_stop();
  constexpr int kQuits = 2'000;
  std::atomic<int> round{0};
  std::atomic<bool> done{false};
  std::atomic<int> judged{0};
  std::string broken;
  std::thread reader([&] {
    while (!done) {
      const int before = round;
      // Within a round, `quitting` is set only by that round's stop, after the claim and the count.
      if (before % 2 == 0 || !quitting()) continue;
      const bool claimed = tray_->quit_requested;
      const unsigned attempts = tray_->stop_attempts;
      const bool stopping = quitting();
      if (round != before) continue;
      ++judged;
      if ((!claimed && (attempts != 0 || stopping)) || (attempts == 0 && stopping)) {
        broken = "claim " + std::to_string(claimed) + ", attempts " + std::to_string(attempts) + ", quitting " +
                 std::to_string(stopping);
        done = true;
      }
    }
  });
  for (int i = 0; i < kQuits && !done; ++i) {
    main->open_at_show = false;
    ++round;
    request_quit(app_, 0);
    if (!dialogs_reach(i + 1)) {
      ADD_FAILURE() << "quit " << i << " never told its failure";
      break;
    }
    ++round;
    if (!main->open_at_show) {
      ADD_FAILURE() << "quit " << i << " showed the window before the gate was open";
      break;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(broken, "") << "a reader saw a later reset before an earlier one";
  EXPECT_GT(judged, 0) << "the reader never ran beside a roll-back";
  EXPECT_TRUE(platform_->exits.empty());
}

}  // namespace
}  // namespace quarn::lifecycle
