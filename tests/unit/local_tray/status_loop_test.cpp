/*
 * Checks the texts of the tray and the loop that keeps them current. One `status_cycle` enables or
 * disables the quit item, asks a summary source and writes the result to the view; its return
 * value says whether the usual pause comes next. `status_loop` repeats such cycles through a pause
 * function that receives the continuation. The tests feed canned summaries, record each change of
 * the view and set the stop state by hand, so that no real time passes.
 */
#include "local_tray/status_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/runtime.hpp"
#include "fakes.hpp"
#include "lifecycle/quit_gate.hpp"

namespace quarn::local_tray {
namespace {

using local_runner::LocalSummary;
using namespace std::chrono_literals;

// Every change the loop asks of the tray, in order, as "what=value".
class RecordingView : public TrayView {
 public:
  void set_status_text(const std::string& text) override { note("status=" + text); }
  void set_tooltip(const std::string& text) override { note("tooltip=" + text); }
  void set_quit_text(const std::string& text) override { note("quit=" + text); }
  void set_quit_enabled(bool enabled) override { note(enabled ? "quit-enabled" : "quit-disabled"); }

  // The loop may write from another thread than the one on which the test reads, so both sides
  // take the lock.
  void note(std::string what) {
    std::lock_guard<std::mutex> hold(mutex);
    seen.push_back(std::move(what));
  }
  // Empties the record as it reads it, so each check sees only the changes since the last one.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(seen, {});
  }

  std::mutex mutex;
  std::vector<std::string> seen;
};

class StatusLoop : public ::testing::Test {
 protected:
  StatusLoop() : platform(std::make_shared<test::FakePlatform>()), app(platform) {
    // The state has to be registered before `tray()` or a cycle looks it up.
    app.manage(std::make_shared<lifecycle::LocalTrayState>());
  }
  lifecycle::LocalTrayState& tray() { return app.state<lifecycle::LocalTrayState>(); }

  std::shared_ptr<test::FakePlatform> platform;
  shell::App app;
  RecordingView view;
};

SummarySource answering(LocalSummary summary) {
  return [summary](const shell::App&) -> base::Result<LocalSummary> { return summary; };
}

TEST(StatusTexts, FollowTheFirstRuleThatHolds) {
  // Active tasks, the second number, win over the connection: {3, 2, 0} shows two tasks although
  // its third number is 0. With no active task a third number above 0 gives "connected". The quit
  // text depends on active tasks alone, and 1 takes the singular.
  struct Case {
    LocalSummary summary;
    const char* status;
    const char* quit;
  } cases[] = {
      {{0, 0, 0}, "No local projects connected", "Quit Quarn Staging"},
      {{1, 0, 0}, "Local execution", "Quit Quarn Staging"},
      {{1, 0, 1}, "Local execution connected", "Quit Quarn Staging"},
      {{2, 1, 2}, "1 local task active", "Stop local runs and quit"},
      {{3, 2, 0}, "2 local tasks active", "Stop local runs and quit"},
      {{12, 11, 12}, "11 local tasks active", "Stop local runs and quit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.summary), c.status);
    EXPECT_EQ(quit_text(c.summary), c.quit);
  }
  // The middle dot is spelled as its two UTF-8 bytes, so the check does not depend on how the
  // source is encoded.
  EXPECT_EQ(tooltip_text("Local execution"), "Quarn Staging \xC2\xB7 Local execution");
  EXPECT_EQ(kStatusChecking, "Checking local execution\xE2\x80\xA6");
  EXPECT_EQ(kStatusUpdating, "Updating local execution\xE2\x80\xA6");
}

TEST_F(StatusLoop, ASummarySetsStatusTooltipAndQuitInThatOrder) {
  EXPECT_TRUE(status_cycle(app, view, answering({2, 1, 1})));
  EXPECT_EQ(view.take(), (std::vector<std::string>{"quit-enabled", "status=1 local task active",
                                                    "tooltip=Quarn Staging \u00b7 1 local task active",
                                                    "quit=Stop local runs and quit"}));
}

TEST_F(StatusLoop, WhileAStopRunsOnlyTheStatusLineChanges) {
  // The flag and the attempt count are set together, as a running stop has them; the rollback
  // below clears both.
  tray().quit_requested.store(true);
  tray().stop_attempts.store(1);
  std::atomic<int> asked{0};
  SummarySource counting = [&asked](const shell::App&) -> base::Result<LocalSummary> {
    ++asked;
    return LocalSummary{};
  };
  EXPECT_TRUE(status_cycle(app, view, counting));
  EXPECT_EQ(view.take(), (std::vector<std::string>{"quit-disabled", "status=Updating local execution\u2026"}));
  EXPECT_EQ(asked.load(), 0) << "no summary is built while a stop runs";

  // Rolled back: the item is enabled again and the summary comes back.
  tray().quit_requested.store(false);
  tray().stop_attempts.store(0);
  EXPECT_TRUE(status_cycle(app, view, counting));
  // Only the first change matters here: the quit item must be usable again before the texts
  // follow.
  EXPECT_EQ(view.take().front(), "quit-enabled");
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(StatusLoop, AFailedSummaryChangesOnlyTheStatusLine) {
  // The error's own text must not reach the tray. The exact list below would show it if it did.
  SummarySource failing = [](const shell::App&) -> base::Result<LocalSummary> { return base::fail("secret-ish"); };
  // An exception from the source is handled like a returned error and must not end the loop.
  SummarySource throwing = [](const shell::App&) -> base::Result<LocalSummary> { throw std::runtime_error("x"); };
  for (const auto& source : {failing, throwing}) {
    EXPECT_TRUE(status_cycle(app, view, source));
    EXPECT_EQ(view.take(), (std::vector<std::string>{"quit-enabled", "status=Local status unavailable"}));
  }
}

TEST_F(StatusLoop, AStopThatBeginsDuringTheSummaryDropsIt) {
  // The stop begins after the cycle has enabled the quit item but before the summary is returned.
  // The cycle therefore has to look at the stop state again before it writes the summary, or it
  // would overwrite the stop's texts with old ones.
  SummarySource overtaken = [this](const shell::App&) -> base::Result<LocalSummary> {
    tray().quit_requested.store(true);
    tray().stop_attempts.store(1);
    return LocalSummary{1, 1, 1};
  };
  EXPECT_FALSE(status_cycle(app, view, overtaken)) << "the next cycle must come without the pause";
  EXPECT_EQ(view.take(), std::vector<std::string>{"quit-enabled"});
}

// A pause that keeps each continuation for the test to run when it chooses.
struct SteppedPause {
  // The returned function keeps a pointer to this object, which must therefore outlive the loop's
  // use of it. Only one continuation is held, which is enough as the loop pauses once between
  // cycles.
  Pause pause() {
    return [this](std::chrono::steady_clock::duration delay, std::function<void()> next) {
      std::lock_guard<std::mutex> hold(mutex);
      delays.push_back(delay);
      pending = std::move(next);
      changed.notify_all();
    };
  }
  // Waits for the n-th pause (1-based); false at the deadline.
  bool wait(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 20s, [&] { return delays.size() >= n; });
  }
  void resume() {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> hold(mutex);
      // Taken out under the lock but called after it is released: the continuation may reach the
      // next pause, which takes the same mutex and would otherwise deadlock.
      next = std::exchange(pending, nullptr);
    }
    next();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::steady_clock::duration> delays;
  std::function<void()> pending;
};

TEST_F(StatusLoop, CyclesAtOnceThenThreeSecondsAfterEachRefreshOneSummaryAtATime) {
  SteppedPause stepped;
  auto shared_view = std::make_shared<RecordingView>();
  // `most` keeps the highest number of summaries seen running at once; a value of 2 would mean
  // that cycles overlap.
  std::atomic<int> in_flight{0}, most{0}, calls{0};
  SummarySource summary = [&](const shell::App&) -> base::Result<LocalSummary> {
    int now = ++in_flight;
    most = std::max(most.load(), now);
    int call = ++calls;
    // The second summary is overtaken by a quit.
    if (call == 2) {
      tray().quit_requested.store(true);
      tray().stop_attempts.store(1);
    }
    --in_flight;
    // The third number differs between calls, so a second summary wrongly shown would appear as
    // "Local execution connected".
    return LocalSummary{1, 0, call == 1 ? 0u : 1u};
  };
  status_loop(app, shared_view, stepped.pause(), summary);

  // The first cycle runs before any pause.
  ASSERT_TRUE(stepped.wait(1));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(shared_view->take(), (std::vector<std::string>{"quit-enabled", "status=Local execution",
                                                           "tooltip=Quarn Staging \u00b7 Local execution",
                                                           "quit=Quit Quarn Staging"}));
  // The second summary is dropped and the third cycle follows without a pause: it shows the stop.
  stepped.resume();
  // This is the second pause, not the third, because the dropped cycle runs straight on into the
  // next. The record thus starts with "quit-enabled" of the dropped cycle, followed by the stop's
  // two changes.
  ASSERT_TRUE(stepped.wait(2));
  // Three cycles have run but only two summaries were built, since a cycle during a stop asks for
  // none.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(shared_view->take(),
            (std::vector<std::string>{"quit-enabled", "quit-disabled", "status=Updating local execution\u2026"}));
  EXPECT_EQ(stepped.delays, (std::vector<std::chrono::steady_clock::duration>{3s, 3s}));
  EXPECT_EQ(most.load(), 1);
  base::Runtime::global().drain();  // nothing runs between cycles
}

}  // namespace
}  // namespace quarn::local_tray
