#include "base/child_watch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace quarn::base {
namespace {

// What the watch reports of a child: the first status, and how often one came. Shared with the
// callback, which may still be returning on the watch thread when the test goes on.
struct Reports : std::enable_shared_from_this<Reports> {
  std::promise<Result<ExitStatus>> promise;
  std::future<Result<ExitStatus>> status = promise.get_future();
  std::atomic<int> calls{0};

  ChildEnded ended() {
    return [self = shared_from_this()](Result<ExitStatus> got) {
      if (self->calls.fetch_add(1) == 0) self->promise.set_value(std::move(got));
    };
  }
};

Child start(const std::string& script, Stdio streams = Stdio::Pipe, std::vector<std::string> args = {}) {
  SpawnOptions options{.argv = {"/bin/sh", "-c", script, "sh"}, .stdout_mode = streams, .stderr_mode = streams};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto child = start_child(options);
  if (!child) std::abort();
  return std::move(*child);
}

bool all_done(std::size_t before) {
  return test::eventually([&] { return watched_children() == before; });
}

std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Far more than a pipe holds, on both streams, and a last line without its line feed: every line
// goes out whole after the fixed text, and the status comes once.
TEST(ChildWatch, EveryLineOfBothStreamsGoesOutAndTheStatusComesOnce) {
  const std::size_t before = watched_children();
  auto reports = std::make_shared<Reports>();
  testing::internal::CaptureStderr();
  watch_child(start("seq 1 20000; seq 1 3 >&2; printf tail; exit 3"), "child: ", reports->ended());
  ASSERT_TRUE(test::arrives(reports->status));
  ASSERT_TRUE(all_done(before));
  auto lines = lines_of(testing::internal::GetCapturedStderr());

  auto got = reports->status.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->code(), 3);
  EXPECT_EQ(reports->calls, 1);
  EXPECT_EQ(lines.size(), 20000u + 3u + 1u);
  for (int i = 1; i <= 20000; ++i) ASSERT_TRUE(lines.contains("child: " + std::to_string(i))) << i;
  EXPECT_EQ(lines.count("child: 1"), 2u);
  EXPECT_TRUE(lines.contains("child: tail"));
}

// Openers end while what they started (a browser) keeps their output: the status comes at the
// exit, and what is written later still goes out before the watch lets the child go.
TEST(ChildWatch, TheExitIsReportedWhileWhatItStartedStillWrites) {
  const std::size_t before = watched_children();
  test::TempDir dir;
  const auto go = dir.path() / "go";
  auto reports = std::make_shared<Reports>();
  testing::internal::CaptureStderr();
  watch_child(start("(while [ ! -e \"$1\" ]; do sleep 0.02; done; echo late) & echo early; exit 4", Stdio::Pipe,
                    {go.string()}),
              "child: ", reports->ended());
  ASSERT_TRUE(test::arrives(reports->status));
  EXPECT_EQ(reports->status.get().value().code(), 4);
  EXPECT_EQ(watched_children(), before + 1);

  test::write_file(go, "");
  ASSERT_TRUE(all_done(before));
  auto lines = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::multiset<std::string>{"child: early", "child: late"}));
  EXPECT_EQ(reports->calls, 1);
}

// Many children at once, most gone before the watch sees them, some with pipes and some
// without, some with nobody to tell: each is reaped and reported once, with its own status.
TEST(ChildWatch, ChildrenThatEndAtOnceAreEachReapedAndReportedOnce) {
  constexpr int kChildren = 32;
  const std::size_t before = watched_children();
  std::vector<std::shared_ptr<Reports>> reports;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    auto child = start("exit " + std::to_string(i), i % 2 ? Stdio::Pipe : Stdio::Null);
    pids.push_back(child.pid());
    reports.push_back(std::make_shared<Reports>());
    watch_child(std::move(child), "child: ", i % 4 == 3 ? ChildEnded() : reports.back()->ended());
  }
  ASSERT_TRUE(all_done(before));
  for (int i = 0; i < kChildren; ++i) {
    errno = 0;
    EXPECT_EQ(::waitpid(pids[i], nullptr, WNOHANG), -1) << "child " << i << " was not reaped";
    EXPECT_EQ(errno, ECHILD);
    if (i % 4 == 3) continue;
    ASSERT_TRUE(test::arrives(reports[i]->status)) << i;
    EXPECT_EQ(reports[i]->status.get().value().code(), i);
    EXPECT_EQ(reports[i]->calls, 1) << i;
  }
}

TEST(ChildWatch, AChildKilledFromOutsideReportsTheSignal) {
  const std::size_t before = watched_children();
  auto reports = std::make_shared<Reports>();
  auto child = start("exec sleep 30", Stdio::Null);
  const pid_t pid = child.pid();
  watch_child(std::move(child), "child: ", reports->ended());
  EXPECT_EQ(watched_children(), before + 1);
  // Not reaped until the watch sees the exit, so the pid cannot have been handed on.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::arrives(reports->status));
  EXPECT_EQ(reports->status.get().value().signal(), SIGKILL);
  EXPECT_TRUE(all_done(before));
}

}  // namespace
}  // namespace quarn::base
