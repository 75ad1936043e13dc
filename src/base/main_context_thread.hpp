#pragma once

#include <functional>
#include <thread>

#include <glib.h>

#include "base/glib_holders.hpp"

namespace quarn::base {

// A thread of ours that runs a GMainLoop on a GMainContext of its own, the thread default there:
// sources attached to the context, and jobs posted, run on that thread.
class MainContextThread {
 public:
  // Makes the context and its loop; the thread starts with start().
  MainContextThread();
  MainContextThread(const MainContextThread&) = delete;
  MainContextThread& operator=(const MainContextThread&) = delete;
  // stop(); the loop and the context go with their holders.
  ~MainContextThread();

  GMainContext* context() const { return context_.get(); }

  // Starts the thread; once, and never after stop(). Call start, started and stop from one thread.
  void start();
  bool started() const { return thread_.joinable(); }

  // Queues job on the thread, or runs it at once when called there. A job that throws is dropped.
  void post(std::function<void()> job);

  // Quits the loop once the job it is running has returned, and joins the thread; never from the
  // thread itself. Does nothing when the thread never started or has stopped.
  void stop();

 private:
  GMainContextPtr context_;
  GMainLoopPtr loop_;  // dropped before the context
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace quarn::base
