/*
 * Checks the course a command takes through run_frame: authorization, then the command's own test,
 * then its blocking part, where the first refusal ends it. The BlockingPart tests pin down what
 * run_blocking_part makes of a value, an error and an exception. The OwnTests pin down the size
 * limits of two such own tests at their edges.
 */
#include "local_runner/frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/mutex.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

using base::Json;
using test::FakeWindow;
using test::ScopedEnv;

constexpr char kWs[] = "0a1b2c3d-0000-4000-8000-00000000000a";

TEST(BlockingPart, AnswersItsValueOrErrorUnchangedOffTheCallingThread) {
  base::Runtime runtime(1);
  const auto caller = std::this_thread::get_id();
  // Written on the worker and read here without a lock, which holds because run_blocking_part
  // returns only once the part has answered.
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
    // The guard needs a name: it must still be held when the throw unwinds the part, since that
    // unwinding is what poisons the lock. A temporary would have released it by then.
    auto held = setup.lock();
    throw std::runtime_error("fault in the part");
  });
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error(), "fault in the part");
  EXPECT_TRUE(setup.is_poisoned());

  // With a fixed text given, the exception's own text "fault" does not reach the caller.
  auto usage = run_blocking_part(
      runtime, []() -> base::Result<Json> { throw std::runtime_error("fault"); }, "Local usage is unavailable");
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(), "Local usage is unavailable");
}

TEST(Frame, AuthorizeThenOwnTestThenBlockingPart) {
  // Both windows' URLs lie under this base, so the rows below differ in window label, workspace
  // and own test alone.
  ScopedEnv env("QUARN_DESKTOP_URL", "https://app.example.test");
  base::Runtime runtime(1);
  FakeWindow main("main", "https://app.example.test/desktop");
  FakeWindow child("child-1", "https://app.example.test/desktop");
  // The last row is wrong in two ways, window and workspace, and gets the window's text: the
  // window is judged first. A bad workspace in turn ends the call before the own test runs.
  struct Case {
    const FakeWindow* window;
    std::string workspace;
    bool own_test_passes;
    std::string answer;
    bool own_test_ran;
    bool part_ran;
  } cases[] = {
      {&main, kWs, true, "ran " + std::string(kWs), true, true},
      {&main, kWs, false, "Invalid job", true, false},
      {&main, "bad", true, "Invalid workspace", false, false},
      {&child, "bad", true, "Local projects can only be managed from the main Quarn window", false, false},
  };
  for (const Case& c : cases) {
    bool own_test_ran = false;
    bool part_ran = false;
    Frame frame;
    frame.own_test = [&]() -> base::Status {
      own_test_ran = true;
      if (c.own_test_passes) return {};
      return check_job_id("short");
    };
    frame.blocking_part = [&](WorkspaceId id) -> base::Result<Json> {
      part_ran = true;
      // Answering through the error lets every row be compared the same way, and the id in the
      // text shows that the part received the authorized workspace.
      return base::fail("ran " + id.text());
    };
    auto answer = run_frame(runtime, *c.window, c.workspace, std::move(frame));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_EQ(own_test_ran, c.own_test_ran) << c.answer;
    EXPECT_EQ(part_ran, c.part_ran) << c.answer;
  }
}

TEST(OwnTests, JobIdByBytesAndReviewByCompactSize) {
  // Any 36 bytes pass, whatever the characters. The two-byte letter in front of 34 others makes 36
  // bytes and passes; in front of 35 it makes 37 bytes and fails, though that is 36 characters.
  EXPECT_TRUE(check_job_id(std::string(36, '?')));
  EXPECT_TRUE(check_job_id("\xc3\xa9" + std::string(34, 'x')));
  EXPECT_EQ(check_job_id(std::string(35, 'x')).error(), "Invalid job");
  EXPECT_EQ(check_job_id(std::string(37, 'x')).error(), "Invalid job");
  EXPECT_EQ(check_job_id("\xc3\xa9" + std::string(35, 'x')).error(), "Invalid job");

  // {"k":"..."} is 8 bytes around the text; white space of the page's own form does not count.
  EXPECT_TRUE(check_review_request(Json{{"k", std::string(8184, 'x')}}));
  // 8184 + 8 gives 8192 bytes, which still pass; 8185 + 8 gives 8193, one too many.
  EXPECT_EQ(check_review_request(Json{{"k", std::string(8185, 'x')}}).error(), "Local review request is too large");
  // Size is the sole test here, so a request that is no object passes as well.
  EXPECT_TRUE(check_review_request(Json(nullptr)));
}

}  // namespace
}  // namespace quarn::local_runner
