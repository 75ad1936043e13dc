#include "base/recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::Duration;

TEST(Backoff, WaitsDoubleFromFiveSecondsToAMinuteThenStay) {
  ManualClock clock;
  Backoff backoff(clock);
  std::vector<Duration> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(backoff.failed());
    clock.advance(backoff.remaining());
  }
  EXPECT_EQ(waits, (std::vector<Duration>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
}

TEST(Backoff, IsDueOnlyOnceTheWaitHasPassed) {
  ManualClock clock;
  Backoff backoff(clock);
  EXPECT_TRUE(backoff.due());  // nothing failed: nothing to wait for
  backoff.failed();
  EXPECT_FALSE(backoff.due());
  clock.advance(4s);
  EXPECT_EQ(backoff.remaining(), Duration(1s));
  clock.advance(1s);
  EXPECT_TRUE(backoff.due());
  clock.advance(1h);
  EXPECT_EQ(backoff.remaining(), Duration::zero());
}

TEST(Backoff, ASuccessStartsOverFromTheFirstWait) {
  ManualClock clock;
  Backoff backoff(clock);
  backoff.failed();
  backoff.failed();
  backoff.failed();
  backoff.reset();
  EXPECT_TRUE(backoff.due());
  EXPECT_EQ(backoff.failed(), Duration(5s));
  EXPECT_EQ(backoff.remaining(), Duration(5s));
}

TEST(CrashBudget, AllowsThreeInFiveMinutesAndRefusesTheFourth) {
  ManualClock clock;
  CrashBudget budget(clock);
  EXPECT_TRUE(budget.spend());
  clock.advance(1min);
  EXPECT_TRUE(budget.spend());
  clock.advance(1min);
  EXPECT_TRUE(budget.spend());
  clock.advance(2min);
  EXPECT_FALSE(budget.spend());
  // A refusal is not spent: the first crash leaves the span five minutes after it came.
  clock.advance(59s);
  EXPECT_FALSE(budget.spend());
  clock.advance(1s);
  EXPECT_TRUE(budget.spend());
  EXPECT_FALSE(budget.spend());
}

TEST(CrashBudget, EachBudgetCountsItsOwn) {
  ManualClock clock;
  CrashBudget first(clock), second(clock);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(first.spend());
  EXPECT_FALSE(first.spend());
  EXPECT_TRUE(second.spend());
}

TEST(BurstGate, ABurstPassesOnlyItsFirstEvent) {
  ManualClock clock;
  BurstGate gate(clock);
  EXPECT_TRUE(gate.pass());
  // Fifty events 200 ms apart: each comes within five seconds of the one before.
  int passed = 0;
  for (int i = 0; i < 50; ++i) {
    clock.advance(200ms);
    passed += gate.pass() ? 1 : 0;
  }
  EXPECT_EQ(passed, 0);
  // Quiet for the whole span since the last event: the next one passes.
  clock.advance(4999ms);
  EXPECT_FALSE(gate.pass());
  clock.advance(5s);
  EXPECT_TRUE(gate.pass());
}

}  // namespace
}  // namespace quarn::base
