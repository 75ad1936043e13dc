/*
 * Checks a mutex that owns its value and remembers when a holder was unwound by an exception.
 * Cases cover what poisons it, what does not, and that holders exclude one another across threads.
 */
#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

TEST(PoisonableMutex, HolderThatUnwindsPoisonsIt) {
  PoisonableMutex<int> value(1);
  // The exception is caught inside the thread, since one that leaves a thread function ends the
  // process. The guard is destroyed during unwinding, before the handler runs, and that is what
  // poisons the mutex.
  std::thread([&] {
    try {
      auto guard = value.lock();
      *guard = 2;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  auto guard = value.lock();
  EXPECT_TRUE(guard.poisoned());
  // Poisoning does not block later locks or roll back the value, so the change made before the
  // throw is visible.
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonableMutex, NormalReleaseAndExceptionsOutsideTheHoldLeaveItHealthy) {
  PoisonableMutex<int> value(0);
  try {
    auto outer = std::vector<int>{};
    { auto guard = value.lock(); *guard += 1; }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  // A guard taken while another exception is already unwinding only poisons on a new one.
  struct Unwinder {
    PoisonableMutex<int>* m;
    // Runs while "unwinding" is already in flight, both when the guard is taken and when it is
    // released. No new exception starts during the hold, so the mutex stays healthy.
    ~Unwinder() { auto guard = m->lock(); *guard += 1; }
  };
  try {
    Unwinder u{&value};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 2);
}

TEST(PoisonableMutex, SerialisesHolders) {
  PoisonableMutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so the read, the addition and the
      // write happen under one lock. Otherwise updates would be lost and the total would fall
      // short of 4 * 10000.
      for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

}  // namespace
}  // namespace quarn::base
