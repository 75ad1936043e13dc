// The check loop as the program runs it: the first check at once, each later one a timer job
// 1200 s after the previous check ended, and no timer at all once an update was found.

#include "updates/update_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "update_world.hpp"

namespace quarn::updates::test {
namespace {

using Outcome = base::Result<std::optional<FoundUpdate>>;

class TimedLoop : public UpdateWorld {
 protected:
  struct Timed {
    std::chrono::steady_clock::duration delay;
    std::function<void()> job;
  };
  // Holds each job until the test fires it, as a timer that is not due yet would.
  Timer timer() {
    return [this](std::chrono::steady_clock::duration delay, std::function<void()> job) {
      timed_.push_back({delay, std::move(job)});
    };
  }
  UpdateCheck check() {
    return [this]() -> Outcome {
      ++checks_;
      auto next = std::move(outcomes_.front());
      outcomes_.pop_front();
      return next;
    };
  }
  // Runs the job of the i-th timer, as the runtime does once it is due.
  void fire(std::size_t i) {
    ASSERT_LT(i, timed_.size());
    auto job = std::exchange(timed_[i].job, nullptr);
    ASSERT_TRUE(job) << "timer " << i << " fired twice";
    job();
  }
  std::string phase() { return base::to_json_text(to_json(status())["phase"]); }

  std::deque<Outcome> outcomes_;
  std::vector<Timed> timed_;
  int checks_ = 0;
};

TEST_F(TimedLoop, EachCheckThatFindsNothingSetsOneTimerAndAFindSetsNone) {
  outcomes_ = {base::fail("could not connect"), std::optional<FoundUpdate>(),
               FoundUpdate{kNextVersion, "notes", "2026-12-01T10:00:00Z", "https://releases.example/q.deb", "sig"}};
  testing::internal::CaptureStderr();
  run_update_loop(app_, check(), timer());
  // The first check ran at once; the loop returned without waiting for the next.
  EXPECT_EQ(checks_, 1);
  ASSERT_EQ(timed_.size(), 1u);
  EXPECT_EQ(timed_[0].delay, std::chrono::seconds(1200));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "updater: check failed: could not connect\n");

  fire(0);
  EXPECT_EQ(checks_, 2);
  ASSERT_EQ(timed_.size(), 2u);
  EXPECT_EQ(timed_[1].delay, std::chrono::seconds(1200));
  EXPECT_EQ(phase(), R"("idle")");

  fire(1);
  EXPECT_EQ(checks_, 3);
  EXPECT_EQ(timed_.size(), 2u) << "a found update ends the loop for good";
  EXPECT_EQ(phase(), R"("available")");
}

}  // namespace
}  // namespace quarn::updates::test
