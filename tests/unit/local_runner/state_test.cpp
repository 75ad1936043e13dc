/*
 * Exercises the in-memory state the local runner commands share: the set of background directories
 * that set_available edits behind a poisonable lock, and the values a fresh LocalRunnerState
 * starts with. Each test builds its own state on a manual clock.
 */
#include "local_runner/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

TEST(SetAvailable, AddsOnceAndRemovesQuietly) {
  test::ManualClock clock;
  RunnerProcesses processes(clock);
  ASSERT_TRUE(processes.set_available("/data/a", true));
  ASSERT_TRUE(processes.set_available("/data/a", true));
  EXPECT_EQ(processes.background_dirs.lock()->size(), 1u);
  // Removing a path that was never added succeeds and leaves the other entry in place.
  ASSERT_TRUE(processes.set_available("/data/b", false));
  EXPECT_EQ(processes.background_dirs.lock()->count("/data/a"), 1u);
  ASSERT_TRUE(processes.set_available("/data/a", false));
  EXPECT_TRUE(processes.background_dirs.lock()->empty());
}

TEST(SetAvailable, RefusesNonUtf8PathBeforeTakingTheLock) {
  test::ManualClock clock;
  RunnerProcesses processes(clock);
  // Poison the set: a path check that came after the lock would report the lock instead.
  try {
    auto held = processes.background_dirs.lock();
    // The guard is still held when the exception unwinds past it, and that poisons the lock for
    // later callers.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The byte 0xff cannot occur in UTF-8, so this path fails the check whatever surrounds it.
  auto bad = processes.set_available(std::string("/data/\xff"), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid connection directory");
  auto poisoned = processes.set_available("/data/a", true);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "Local background activity is unavailable");
}

TEST(LocalRunnerState, StartsEmpty) {
  test::ManualClock clock;
  LocalRunnerState state(clock);
  EXPECT_FALSE(state.processes->quitting.load());
  EXPECT_TRUE(state.processes->children.lock()->empty());
  EXPECT_TRUE(state.selections.lock()->empty());
  EXPECT_FALSE(state.setup_lock->is_poisoned());
  EXPECT_EQ(LocalSummary{}, (LocalSummary{0, 0, 0}));
}

}  // namespace
}  // namespace quarn::local_runner
