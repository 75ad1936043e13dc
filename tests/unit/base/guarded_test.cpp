/*
 * Checks the wrappers that stop exceptions at a callback's edge, by capturing standard error and
 * comparing the exact line they report. One form runs a callback for its effect, the other also
 * returns a value or a fallback.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace quarn::base {
namespace {

TEST(Guarded, ReportsWhatEscapedOnOneLine) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string want;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("no such window"); },
       "shell: the setup hook threw: no such window\n"},
      {"text from outside", [] { throw std::runtime_error("bad\nanswer"); },
       "shell: the setup hook threw: bad\\nanswer\n"},
      {"a thrown string", [] { throw std::string("given up"); }, "shell: the setup hook threw: given up\n"},
      {"a value of no known type", [] { throw 42; }, "shell: the setup hook threw: unknown exception\n"},
      {"nothing thrown", [] {}, ""},
  };
  for (const auto& c : cases) {
    // Capture starts before the call and ends after it in each round, so one case's report cannot
    // leak into the next.
    testing::internal::CaptureStderr();
    guarded("shell: the setup hook", c.body);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want) << c.name;
  }
}

TEST(GuardedOr, GivesTheFallbackOnlyWhenTheCallbackThrew) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(guarded_or("shell: the close handler", true, []() -> bool { throw 1; }));
  // The callback returns false while the fallback is true, so this tells a real result from the
  // fallback. It also adds nothing to the captured text, which holds two lines for three calls.
  EXPECT_FALSE(guarded_or("shell: the close handler", true, [] { return false; }));
  EXPECT_EQ(guarded_or("shell: the close handler", std::string("fallback"),
                       []() -> std::string { throw std::logic_error("broken"); }),
            "fallback");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "shell: the close handler threw: unknown exception\n"
            "shell: the close handler threw: broken\n");
}

}  // namespace
}  // namespace quarn::base
