#include "base/main_context_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quarn::base {
namespace {

struct Where {
  std::thread::id thread;
  GMainContext* thread_default = nullptr;
};

Where where_now() { return {std::this_thread::get_id(), g_main_context_get_thread_default()}; }

// A job posted before the thread runs waits for it; a source attached to the context runs there
// too. Both see the context as their thread's default.
TEST(MainContextThread, PostedJobsAndAttachedSourcesRunOnItsThread) {
  MainContextThread dispatcher;
  std::promise<Where> posted;
  dispatcher.post([&] { posted.set_value(where_now()); });
  dispatcher.start();
  std::promise<Where> attached;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        static_cast<std::promise<Where>*>(data)->set_value(where_now());
        return G_SOURCE_REMOVE;
      },
      &attached, nullptr);
  g_source_attach(idle, dispatcher.context());
  g_source_unref(idle);
  for (auto* ran : {&posted, &attached}) {
    Where where = ran->get_future().get();
    EXPECT_NE(where.thread, std::this_thread::get_id());
    EXPECT_EQ(where.thread_default, dispatcher.context());
  }
}

TEST(MainContextThread, PostFromItsOwnThreadRunsAtOnceAndAThrowingJobIsDropped) {
  MainContextThread dispatcher;
  dispatcher.start();
  dispatcher.post([] { throw std::runtime_error("dropped"); });
  std::promise<bool> inline_ran;
  dispatcher.post([&] {
    bool ran = false;
    dispatcher.post([&] { ran = true; });
    inline_ran.set_value(ran);
  });
  EXPECT_TRUE(inline_ran.get_future().get());
}

TEST(MainContextThread, DestructionWaitsForTheRunningJobAndJoins) {
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  {
    MainContextThread dispatcher;
    dispatcher.start();
    dispatcher.post([&] {
      entered.set_value();
      // Long enough that a destructor which did not wait would get ahead of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    entered.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

TEST(MainContextThread, StopsWhetherOrNotItStarted) {
  { MainContextThread never_started; }
  MainContextThread dispatcher;
  dispatcher.start();
  dispatcher.stop();
  EXPECT_FALSE(dispatcher.started());
  // Neither a second stop nor a start after it brings a thread back.
  dispatcher.stop();
  dispatcher.start();
  EXPECT_FALSE(dispatcher.started());
}

}  // namespace
}  // namespace quarn::base
