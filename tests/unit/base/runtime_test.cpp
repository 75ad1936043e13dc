#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken runtime gets near it.
constexpr auto kDeadline = 30s;

// A meeting point that gives up at a deadline, so that a starved runtime fails the test
// instead of hanging it. Tells whether everyone arrived.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected), deadline_(std::chrono::steady_clock::now() + kDeadline) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) all_.notify_all();
    return all_.wait_until(lock, deadline_, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int arrived_ = 0;
  const int expected_;
  const std::chrono::steady_clock::time_point deadline_;
};

// A blocking job may wait for others that are queued after it (the setup lock is held for
// long stretches); a fixed pool would deadlock here.
TEST(Runtime, BlockingJobsWaitingOnEachOtherAllRun) {
  Runtime rt(1);
  constexpr int kJobs = 24;
  auto all_started = std::make_shared<Gate>(kJobs);
  std::vector<std::future<Result<bool>>> futures;
  for (int i = 0; i < kJobs; ++i) futures.push_back(rt.blocking([all_started] { return all_started->arrive_and_wait(); }));
  int met = 0;
  for (auto& f : futures) met += f.get().value() ? 1 : 0;
  EXPECT_EQ(met, kJobs) << "blocking jobs that saw all others running";
}

// Command bodies wait on their blocking part with a blocked worker; more bodies than
// workers must still all get a thread.
TEST(Runtime, AsyncBodiesWaitingOnBlockingWorkDoNotStarve) {
  Runtime rt(2);
  constexpr int kBodies = 8;
  auto all_waiting = std::make_shared<Gate>(kBodies);
  std::vector<std::future<Result<bool>>> futures;
  for (int i = 0; i < kBodies; ++i)
    futures.push_back(rt.task([&rt, all_waiting] {
      auto part = rt.blocking([all_waiting] { return all_waiting->arrive_and_wait(); });
      return part.get().value();
    }));
  int met = 0;
  for (auto& f : futures) met += f.get().value() ? 1 : 0;
  EXPECT_EQ(met, kBodies) << "bodies whose blocking part saw all others waiting";
}

std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Released once, with a deadline so that a starved runtime fails instead of hanging.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Every lane saturated many times over: threads stay within the bounds, the rest queue, and
// work of another lane, a worker task and above all a reserved job (a quit) still run at once.
TEST(Runtime, ABurstStaysWithinItsBoundsAndLeavesOtherWorkItsThreads) {
  Runtime rt(2);
  const std::size_t before = live_threads();
  auto release = std::make_shared<Latch>();
  std::atomic<int> ran{0};
  constexpr int kBurst = 1000;
  auto held = [release, &ran] {
    ran += release->wait() ? 1 : 1000'000;
  };
  for (auto lane : {Runtime::Lane::Calls, Runtime::Lane::Serial}) {
    for (int i = 0; i < kBurst; ++i) rt.spawn_blocking(held, lane);
  }
  for (int i = 0; i < kBurst; ++i) rt.spawn(held);

  // A quit while all that waits: it gets a thread of its own.
  auto quit = rt.blocking([] { return true; }, Runtime::Lane::Reserve);
  ASSERT_EQ(quit.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(quit.get().value());
  auto general = rt.blocking([] { return true; });
  ASSERT_EQ(general.wait_for(kDeadline), std::future_status::ready);

  const std::size_t bound = Runtime::kWorkerThreads + Runtime::kCallThreads + Runtime::kSerialThreads + 2;
  EXPECT_LE(live_threads(), before + bound) << "threads started by the burst";
  EXPECT_EQ(rt.blocking_threads(Runtime::Lane::Calls), Runtime::kCallThreads);
  EXPECT_EQ(rt.blocking_threads(Runtime::Lane::Serial), Runtime::kSerialThreads);
  EXPECT_LT(ran.load(), kBurst);

  release->open();
  rt.drain();
  EXPECT_EQ(ran.load(), 3 * kBurst) << "every queued job runs once, none gives up on the latch";
}

struct NotAnException {};

TEST(Runtime, ThrowingJobsGiveErrorTexts) {
  Runtime rt(1);
  auto std_error = rt.task([]() -> int { throw std::runtime_error("disk on fire"); });
  auto text_error = rt.blocking([] { throw std::string("plain text"); });
  auto odd_error = rt.blocking([]() -> int { throw NotAnException{}; });
  auto fine = rt.task([] { return 7; });
  auto nothing = rt.blocking([] {});

  EXPECT_EQ(std_error.get(), Result<int>(fail("disk on fire")));
  EXPECT_EQ(text_error.get(), Result<void>(fail("plain text")));
  EXPECT_EQ(odd_error.get(), Result<int>(fail("unknown exception")));
  EXPECT_EQ(fine.get(), Result<int>(7));
  EXPECT_TRUE(nothing.get());
}

// Periodic work timed for a lane runs there, so workers that all wait on something outside
// do not hold it back.
TEST(Runtime, TimersForALaneRunWhileEveryWorkerIsBusy) {
  Runtime rt(1);
  const int workers = 1 + static_cast<int>(Runtime::kWorkerThreads);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Gate busy(workers + 1);
  for (int i = 0; i < workers; ++i) {
    rt.spawn([&busy, released] {
      busy.arrive_and_wait();
      released.wait();
    });
  }
  ASSERT_TRUE(busy.arrive_and_wait()) << "the workers never all got busy";
  std::promise<void> fired;
  rt.run_after(0ms, [&] { fired.set_value(); }, Runtime::Lane::General);
  EXPECT_EQ(fired.get_future().wait_for(kDeadline), std::future_status::ready);
  release.set_value();
  rt.drain();
}

// Fire-and-forget jobs that throw end with a line on standard error; the runtime goes on.
TEST(Runtime, ThrowingPlainJobsDoNotStopTheRuntime) {
  Runtime rt(1);
  testing::internal::CaptureStderr();
  rt.spawn([] { throw std::runtime_error("worker job broke"); });
  rt.spawn_blocking([] { throw std::runtime_error("blocking job broke"); });
  rt.run_after(0ms, [] { throw std::runtime_error("timer broke"); });
  std::promise<void> timer_seen;
  rt.run_after(1ms, [&] { timer_seen.set_value(); });
  ASSERT_EQ(timer_seen.get_future().wait_for(kDeadline), std::future_status::ready);
  rt.drain();
  auto after = rt.task([] { return 1; });
  EXPECT_EQ(after.get(), Result<int>(1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("runtime: a job threw: worker job broke\n"), std::string::npos) << err;
  EXPECT_NE(err.find("runtime: a job threw: blocking job broke\n"), std::string::npos) << err;
  EXPECT_NE(err.find("runtime: a job threw: timer broke\n"), std::string::npos) << err;
}

TEST(Runtime, TimersFireInDeadlineOrder) {
  // The pool grows when a job finds its worker busy, so two timers handed out close together may
  // run in either order; deadlines far apart keep a stalled machine from reordering them.
  Runtime rt(1);
  std::mutex mutex;
  std::vector<int> fired;
  std::promise<void> all;
  auto record = [&](int id) {
    return [&, id] {
      std::lock_guard lock(mutex);
      fired.push_back(id);
      if (fired.size() == 5) all.set_value();
    };
  };
  rt.run_after(600ms, record(600));
  rt.run_after(300ms, record(300));
  rt.run_after(450ms, record(450));
  rt.run_after(0ms, record(0));
  rt.run_after(150ms, record(150));
  ASSERT_EQ(all.get_future().wait_for(kDeadline), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<int>{0, 150, 300, 450, 600}));
}

TEST(Runtime, TimerWaitsAtLeastItsDelay) {
  Runtime rt(1);
  auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> fired;
  rt.run_after(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GE(f.get() - start, 50ms);
}

TEST(Runtime, PostUiGoesThroughTheHook) {
  Runtime rt(1);
  // Without a hook the job runs at once on the caller's thread.
  std::thread::id ran_on;
  rt.post_ui([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::vector<Runtime::Job> ui_queue;
  rt.set_ui_hook([&](Runtime::Job job) { ui_queue.push_back(std::move(job)); });
  int ran = 0;
  rt.post_ui([&] { ++ran; });
  rt.post_ui([] { throw std::runtime_error("ui job broke"); });
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(ui_queue.size(), 2u);

  testing::internal::CaptureStderr();
  for (auto& job : ui_queue) EXPECT_NO_THROW(job());  // the hook may run them from a C callback
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(err, "runtime: a job threw: ui job broke\n");
}

TEST(Runtime, DrainWaitsForJobsAndTheJobsTheyStart) {
  Runtime rt(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    rt.spawn([&] {
      std::this_thread::sleep_for(2ms);
      rt.spawn_blocking([&] {
        std::this_thread::sleep_for(2ms);
        rt.spawn([&] { ++done; });
        ++done;
      });
      ++done;
    });
  }
  rt.drain();
  EXPECT_EQ(done.load(), 30);
}

TEST(Runtime, IdleExtraThreadsRetire) {
  Runtime rt(1, 20ms);
  constexpr int kJobs = 6;
  auto together = std::make_shared<Gate>(kJobs);
  std::vector<std::future<Result<bool>>> futures;
  for (int i = 0; i < kJobs; ++i) futures.push_back(rt.blocking([together] { return together->arrive_and_wait(); }));
  for (auto& f : futures) EXPECT_TRUE(f.get().value());

  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::size_t left = rt.blocking_threads();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    left = rt.blocking_threads();
  }
  EXPECT_EQ(left, 0u) << "blocking threads still alive";
  EXPECT_EQ(rt.worker_threads(), 1u);  // the fixed worker stays
}

TEST(Runtime, DestroyingDropsTimersNotYetDue) {
  std::atomic<bool> fired{false};
  {
    Runtime rt(1);
    rt.run_after(1h, [&] { fired = true; });
  }
  EXPECT_FALSE(fired.load());
}

TEST(Runtime, GlobalIsOneInstance) {
  EXPECT_EQ(&Runtime::global(), &Runtime::global());
  EXPECT_EQ(Runtime::global().task([] { return 3; }).get(), Result<int>(3));
}

}  // namespace
}  // namespace quarn::base
