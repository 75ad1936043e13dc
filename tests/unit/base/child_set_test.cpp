#include "base/child_set.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

namespace quarn::base {
namespace {

using std::chrono::milliseconds;

// A child of the set as the runner runs have one: leading a group of its own, reaped by a thread
// of its owner's.
class Owned {
 public:
  Owned(ChildSet& set, const std::string& script) {
    auto child =
        start_child({.argv = {"/bin/sh", "-c", script}, .stdout_mode = Stdio::Pipe, .own_process_group = true});
    if (!child) std::abort();
    out_ = std::move(child->stdout_pipe());
    group_ = child->pid();
    set.add(child->signaller());
    owner_ = std::thread([child = std::move(*child), ended = std::move(ended_)]() mutable {
      ended.set_value(child.wait());
    });
  }
  // A group the set failed to end is ended here, so a failing case does not hang.
  ~Owned() {
    if (status_.valid() && status_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ::kill(-group_, SIGKILL);
    }
    owner_.join();
  }

  // The first line the child writes; empty when it ends first.
  std::string line() {
    std::string text;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  // The signal it ended by, once its owner has reaped it; 0 for an exit, -1 when none came.
  int signal() {
    if (!test::arrives(status_)) return -1;
    auto status = status_.get();
    return status ? status->signal().value_or(0) : -1;
  }

 private:
  Fd out_;
  pid_t group_ = -1;
  std::promise<Result<ExitStatus>> ended_;
  std::future<Result<ExitStatus>> status_ = ended_.get_future();
  std::thread owner_;
};

// What the children started inside the group end with it.
TEST(ChildSet, EndAllEndsEachGroupStillRunningAndCountsThem) {
  ChildSet set;
  Owned running(set, "sleep 30 & echo $!; wait");
  const pid_t grandchild = std::stoi(running.line());
  Owned done(set, "exit 0");
  ASSERT_EQ(done.signal(), 0);
  EXPECT_EQ(set.running(), 1u);
  EXPECT_FALSE(set.closed());

  EXPECT_EQ(set.end_all(std::chrono::seconds(10)), 1u);
  EXPECT_TRUE(set.closed());
  EXPECT_EQ(running.signal(), SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(grandchild); }));
  EXPECT_EQ(set.running(), 0u);
}

TEST(ChildSet, AGroupThatIgnoresTheRequestIsKilledAfterTheGrace) {
  ChildSet set;
  Owned stubborn(set, "trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_EQ(stubborn.line(), "ready");
  EXPECT_EQ(set.end_all(milliseconds(200)), 1u);
  EXPECT_EQ(stubborn.signal(), SIGKILL);
}

// At quit nothing may wait for an owner that is stuck: the end gives up after the grace twice.
TEST(ChildSet, EndAllGivesUpOnAChildItsOwnerNeverReaps) {
  ChildSet set;
  auto child = start_child({.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"}, .stdout_mode = Stdio::Pipe,
                            .own_process_group = true});
  ASSERT_TRUE(child) << child.error().text;
  set.add(child->signaller());
  char c;
  ASSERT_EQ(::read(child->stdout_pipe().get(), &c, 1), 1);
  EXPECT_EQ(set.end_all(milliseconds(100)), 1u);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal(), SIGTERM);
}

// A run that starts while the quit ends the others is ended too, whichever side of the end its
// start falls on.
TEST(ChildSet, ChildrenAddedWhileTheSetEndsAreAllEnded) {
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  ChildSet set;
  std::vector<std::unique_ptr<Owned>> children[kThreads];
  std::vector<std::thread> starters;
  for (auto& mine : children) {
    starters.emplace_back([&set, &mine] {
      for (int i = 0; i < kEach; ++i) {
        mine.push_back(std::make_unique<Owned>(set, "exec sleep 30"));
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  ASSERT_TRUE(test::eventually([&] { return set.running() >= 2; }));
  set.end_all(std::chrono::seconds(10));
  for (auto& starter : starters) starter.join();
  EXPECT_EQ(set.running(), 0u);
  for (auto& mine : children) {
    for (auto& child : mine) {
      int signal = child->signal();
      EXPECT_TRUE(signal == SIGTERM || signal == SIGKILL) << signal;
    }
  }
}

TEST(ChildSet, ANewcomerOnceTheSetHasEndedIsKilledAtOnce) {
  ChildSet set;
  EXPECT_EQ(set.end_all(milliseconds(100)), 0u);
  Owned late(set, "exec sleep 30");
  EXPECT_EQ(late.signal(), SIGKILL);
  EXPECT_EQ(set.running(), 0u);
}

}  // namespace
}  // namespace quarn::base
