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
#include <chrono>
#include <condition_variable>
#include <functional>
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

  // Races a reader against many roll-backs of the gate as preset leaves it, reading the fields in
  // the reverse of the order they must be reset in; names the first mix that the right order
  // cannot give, or is empty. with_exit: exit_allowed is reset too, between quitting and the count.
  std::string race(const std::function<void()>& preset, const std::function<void()>& roll_back, bool with_exit) {
    constexpr int kRounds = 100'000;
    // On a loaded machine the reader may get no time beside the first rounds: go on until it
    // has judged enough of them.
    constexpr int kJudged = 1'000;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Odd while a roll-back runs: the reader judges only what it read within one odd value.
    std::atomic<int> round{0};
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::atomic<int> judged{0};
    std::string broken;
    std::thread reader([&] {
      reading = true;
      while (!done) {
        const int before = round;
        if (before % 2 == 0) continue;
        const bool claimed = tray_->quit_requested;
        const unsigned attempts = tray_->stop_attempts;
        const bool exit_allowed = with_exit && tray_->exit_allowed;
        const bool stopping = quitting();
        if (round != before) continue;
        ++judged;
        const bool later_first = (!claimed && (attempts != 0 || exit_allowed || stopping)) ||
                                 (attempts == 0 && (exit_allowed || stopping)) ||
                                 (with_exit && !exit_allowed && stopping);
        if (later_first) {
          broken = "claim " + std::to_string(claimed) + ", attempts " + std::to_string(attempts) + ", exit " +
                   std::to_string(exit_allowed) + ", quitting " + std::to_string(stopping);
          done = true;
        }
      }
    });
    while (!reading) std::this_thread::yield();
    for (int i = 0; !done && (i < kRounds || judged < kJudged) && std::chrono::steady_clock::now() < deadline; ++i) {
      preset();
      ++round;
      roll_back();
      ++round;
    }
    done = true;
    reader.join();
    if (broken.empty() && judged < kJudged) return "the reader barely ran beside the roll-backs";
    return broken;
  }

  std::shared_ptr<test::FakePlatform> platform_;
  shell::App app_;
  std::shared_ptr<LocalTrayState> tray_;
  std::shared_ptr<local_runner::LocalRunnerState> runner_;
  std::mutex mutex_;
  std::condition_variable dismissed_;
  int dialogs_ = 0;
};

TEST_F(GateOrder, AFailedRestartResetsQuittingThenExitThenTheCountThenTheClaim) {
  auto preset = [this] {
    tray_->quit_requested = true;
    tray_->stop_attempts = 1;
    tray_->exit_allowed = true;
    quitting() = true;
  };
  EXPECT_EQ(race(preset, [this] { roll_back_restart(app_); }, true), "")
      << "a reader saw a later reset before an earlier one";
}

TEST_F(GateOrder, AFailedQuitResetsQuittingThenTheCountThenTheClaim) {
  auto preset = [this] {
    tray_->quit_requested = true;
    tray_->stop_attempts = 1;
    quitting() = true;
  };
  EXPECT_EQ(race(preset, [this] { roll_back_quit(app_); }, false), "")
      << "a reader saw a later reset before an earlier one";
}

TEST_F(GateOrder, AFailedQuitOpensTheGateBeforeItShowsTheWindow) {
  auto main = platform_->put(std::make_shared<GateWindow>(*tray_, *runner_->processes));
  fail_every_stop();
  constexpr int kQuits = 2'000;
  for (int i = 0; i < kQuits; ++i) {
    main->open_at_show = false;
    request_quit(app_, 0);
    if (!dialogs_reach(i + 1)) {
      ADD_FAILURE() << "quit " << i << " never told its failure";
      break;
    }
    // The window is asked to show itself before the dialog comes.
    if (platform_->pump() != 1) {
      ADD_FAILURE() << "quit " << i << " did not ask the window to show itself once";
      break;
    }
    if (!main->open_at_show) {
      ADD_FAILURE() << "quit " << i << " showed the window before the gate was open";
      break;
    }
  }
  EXPECT_TRUE(platform_->exits.empty());
}

}  // namespace
}  // namespace quarn::lifecycle
