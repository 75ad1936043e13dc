/*
 * Runs real programs through run_child and checks what comes back: the captured outputs and exit
 * status, or an error with a kind. A small helper builds options for a shell script with both
 * outputs piped, and the tests then add input, limits or a grace. A child that exits non-zero or
 * dies of a signal still gives a result; failing to start, running out of time, or reaching a cap
 * with end_on_cap set gives an error.
 */
#include "base/run_child.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace quarn::base {
namespace {

RunOptions shell(std::string script) {
  RunOptions run;
  run.spawn.argv = {"/bin/sh", "-c", std::move(script)};
  run.spawn.stdout_mode = Stdio::Pipe;
  run.spawn.stderr_mode = Stdio::Pipe;
  return run;
}

TEST(RunChild, AMissingProgramReportsItsErrno) {
  auto ran = run_child({.spawn = {.argv = {"/nonexistent/quarn-prog"}}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ChildError::Kind::start);
  EXPECT_EQ(ran.error().os_error, ENOENT);
  // The full text names the program; bare_text() is the same message without that prefix.
  EXPECT_EQ(ran.error().text, "failed to start /nonexistent/quarn-prog: No such file or directory");
  EXPECT_EQ(ran.error().bare_text(), "No such file or directory");
}

TEST(RunChild, WritesTheInputAndCapturesBothOutputsAndTheStatus) {
  RunOptions run = shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 3");
  run.input = "hello\n";
  auto ran = run_child(std::move(run));
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->out.bytes, "out:hello\n");
  EXPECT_EQ(ran->err.bytes, "err:hello\n");
  EXPECT_EQ(ran->status.code(), 3);
  EXPECT_FALSE(ran->out.capped);
}

// Far more than a pipe holds, each way: a runner that wrote its input and read its outputs one
// after another would stall here for good.
TEST(RunChild, LargeInputAndOutputsFlowAtOnce) {
  const std::string input(4 * 1024 * 1024, 'x');
  // cat ends only at the end of its input, so head gets to write its 1 MiB to stderr only once the
  // child's input has been closed.
  RunOptions run = shell("cat; head -c 1048576 /dev/zero >&2");
  run.input = input;
  auto ran = run_child(std::move(run));
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->out.bytes, input);
  EXPECT_EQ(ran->err.read, 1048576u);
  EXPECT_TRUE(ran->status.success());
}

TEST(RunChild, KeepHoldsTheHeadWhileTheRestIsReadAndDropped) {
  // tr turns the zero bytes into the letter a. All 100000 are counted in read, but only the first
  // 10 stay in bytes, and keep alone does not set capped.
  RunOptions run = shell("head -c 100000 /dev/zero | tr '\\0' a");
  run.out.keep = 10;
  auto ran = run_child(std::move(run));
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->out.bytes, "aaaaaaaaaa");
  EXPECT_EQ(ran->out.read, 100000u);
  EXPECT_FALSE(ran->out.capped);
  EXPECT_TRUE(ran->status.success());
}

TEST(RunChild, ACapStopsReadingAndTheWriterSeesABrokenPipe) {
  RunOptions run;
  // yes never stops by itself and is run without a shell, so the status shows the signal that
  // ended yes itself.
  run.spawn = {.argv = {"/usr/bin/yes"}, .stdout_mode = Stdio::Pipe};
  run.out.cap = 1000;
  auto ran = run_child(std::move(run));
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_TRUE(ran->out.capped);
  EXPECT_EQ(ran->out.read, 1000u);
  EXPECT_EQ(ran->out.bytes.substr(0, 4), "y\ny\n");
  EXPECT_EQ(ran->status.signal(), SIGPIPE);
}

TEST(RunChild, EndOnCapAndTimeLimitEndTheRun) {
  RunOptions flood;
  flood.spawn = {.argv = {"/usr/bin/yes"}, .stdout_mode = Stdio::Pipe};
  flood.out.cap = 1000;
  flood.end_on_cap = true;
  auto capped = run_child(std::move(flood));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, ChildError::Kind::capped);

  // exec makes sleep the child itself, so ending the child leaves no sleep behind.
  RunOptions hang = shell("exec sleep 300");
  hang.time_limit = std::chrono::milliseconds(20);
  auto timed_out = run_child(std::move(hang));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ChildError::Kind::timed_out);
  EXPECT_EQ(timed_out.error().os_error, 0);
}

// A process the child leaves behind keeps the pipes open; the grace gives up on it once the child
// itself is reaped, with what the child wrote.
TEST(RunChild, TheGraceAfterExitStopsWaitingForWhatTheChildLeftBehind) {
  RunOptions run = shell("sleep 300 & echo $!");
  run.grace_after_exit = std::chrono::milliseconds(20);
  auto ran = run_child(std::move(run));
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_TRUE(ran->status.success());
  // std::stol throws on an empty string, so this has to stop the test first.
  ASSERT_FALSE(ran->out.bytes.empty());
  pid_t left = static_cast<pid_t>(std::stol(ran->out.bytes));
  // Success shows the leftover sleep outlived the run; it also ends it, so it does not linger for
  // 300 seconds.
  EXPECT_EQ(::kill(left, SIGKILL), 0);
}

}  // namespace
}  // namespace quarn::base
