#include "local_runner/frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/mutex.hpp"

namespace quarn::local_runner {
namespace {

using base::Json;

TEST(BlockingPart, AnswersItsValueOrErrorUnchangedOffTheCallingThread) {
  base::Runtime runtime(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto value = run_blocking_part(runtime, [&]() -> base::Result<Json> {
    ran_on = std::this_thread::get_id();
    return Json{{"a", 1}};
  });
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, (Json{{"a", 1}}));
  EXPECT_NE(ran_on, caller);

  auto error = run_blocking_part(runtime, []() -> base::Result<Json> { return base::fail("runner said no"); });
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "runner said no");
  // A fixed text replaces only a part that did not complete, never the part's own error.
  auto kept = run_blocking_part(runtime, []() -> base::Result<Json> { return base::fail("own"); }, "Local usage is unavailable");
  EXPECT_EQ(kept.error(), "own");
}

TEST(BlockingPart, FaultAnswersTheRuntimeTextOrTheFixedOneAndPoisonsHeldLocks) {
  base::Runtime runtime(1);
  base::PoisonableLock setup;
  auto faulted = run_blocking_part(runtime, [&]() -> base::Result<Json> {
    auto held = setup.lock();
    throw std::runtime_error("fault in the part");
  });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), "fault in the part");
  EXPECT_TRUE(setup.is_poisoned());

  auto usage = run_blocking_part(
      runtime, []() -> base::Result<Json> { throw std::runtime_error("fault"); }, "Local usage is unavailable");
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(), "Local usage is unavailable");
}

}  // namespace
}  // namespace quarn::local_runner
