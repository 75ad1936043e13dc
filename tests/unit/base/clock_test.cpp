/*
 * Checks a clock that tests move by hand and the real system clock behind the same interface. The
 * manual clock's sleeps return without waiting and move monotonic and wall time by the same
 * amount. It also totals the time slept, apart from plain advances.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenToldAndBothClocksTogether) {
  const auto wall_start = std::chrono::system_clock::time_point{} + 1000h;
  ManualClock clock(Clock::Instant{} + 5h, wall_start);
  EXPECT_EQ(clock.now(), Clock::Instant{} + 5h);

  clock.sleep_for(180s);
  clock.advance(60s);
  clock.sleep_for(-5s);  // a deadline already passed: no wait, no movement
  clock.sleep_for(0s);

  // 180 s slept plus 60 s advanced gives 240 s on both clocks, while slept() counts only the 180.
  // Had the negative sleep counted, these would be 235 and 175.
  EXPECT_EQ(clock.now(), Clock::Instant{} + 5h + 240s);
  EXPECT_EQ(clock.wall_now(), wall_start + 240s);
  EXPECT_EQ(clock.slept(), Clock::Duration(180s));
}

TEST(ManualClock, DefaultStartLeavesRoomToLookBack) {
  ManualClock clock;
  EXPECT_GT(clock.now() - 180s, Clock::Instant{});
  const auto wall = std::chrono::system_clock::now();
  // The two signed comparisons together keep the wall time within an hour of the real one, either
  // way.
  EXPECT_LT(clock.wall_now() - wall, 1h);
  EXPECT_LT(wall - clock.wall_now(), 1h);
}

TEST(ManualClock, SleepsFromManyThreadsAllCount) {
  ManualClock clock;
  const auto start = clock.now();
  constexpr int kThreads = 8, kSleeps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kSleeps; ++i) clock.sleep_for(10ms);
    });
  for (int i = 0; i < kSleeps; ++i) clock.advance(1ms);
  for (auto& thread : threads) thread.join();
  // 8 threads times 2000 sleeps of 10 ms make 160 s, and the concurrent advances add 2 s. A lost
  // update would leave the total short.
  EXPECT_EQ(clock.now() - start, Clock::Duration(kThreads * kSleeps * 10ms + kSleeps * 1ms));
  EXPECT_EQ(clock.slept(), Clock::Duration(kThreads * kSleeps * 10ms));
}

TEST(SystemClock, SleepsAtLeastTheDurationOnTheMonotonicClock) {
  const Clock& clock = system_clock();
  EXPECT_EQ(&clock, &system_clock());
  const auto before = clock.now();
  clock.sleep_for(20ms);
  // Only a lower bound, since a busy machine may wake the thread late.
  EXPECT_GE(clock.now() - before, Clock::Duration(20ms));
  // The wall clock may be stepped by the system at any time; only its rough agreement counts.
  const auto gap = clock.wall_now() - std::chrono::system_clock::now();
  EXPECT_LT(gap < gap.zero() ? -gap : gap, std::chrono::system_clock::duration(1h));
}

}  // namespace
}  // namespace quarn::base
