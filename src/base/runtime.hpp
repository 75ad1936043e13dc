#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace quarn::base {

// The task runtime: a few workers for asynchronous command bodies and timers, blocking work
// in lanes, and posting to the UI thread through a hook the shell installs. A job that throws
// yields an error text, never a crash.
//
// Asynchronous bodies here wait on futures with a blocked thread, so the workers also grow
// when every one of them is busy: a body waiting on a lock must not hold up the others. Every
// pool grows only to its bound, whatever the burst; later jobs wait in order for a thread.
// Threads beyond the fixed workers retire after idle_retire without work.
class Runtime {
 public:
  using Job = std::function<void()>;
  static constexpr std::chrono::milliseconds kIdleRetire{10'000};

  // Where blocking work runs. Each lane has threads of its own, so a burst in one never leaves
  // another waiting for a thread.
  enum class Lane {
    // The shell's own blocking work (the tray's summaries, the update check and download,
    // resumption): no page call runs here, so no burst of them can hold it up.
    General,
    // Page calls that run side by side.
    Calls,
    // Page calls that spend their time waiting for one lock, which one of them holds at a
    // time (for up to a minute): more threads would only wait longer.
    Serial,
    // Rare work that must never wait behind a burst (a quit, an install): always a thread.
    Reserve,
  };
  static constexpr std::size_t kWorkerThreads = 16;  // beyond the fixed workers
  static constexpr std::size_t kGeneralThreads = 32;
  static constexpr std::size_t kCallThreads = 32;
  static constexpr std::size_t kSerialThreads = 4;

  // Lives for the whole process and is never destroyed.
  static Runtime& global();

  explicit Runtime(unsigned workers = 2, std::chrono::milliseconds idle_retire = kIdleRetire);
  // Drops timers not yet due, waits for every queued and running job, then ends the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Asynchronous bodies: short jobs that may wait on blocking work.
  void spawn(Job job);
  // Blocking work: a new thread is started when all of the lane's are busy, up to its bound.
  void spawn_blocking(Job job, Lane lane = Lane::General);
  // Whether the calling thread is one of this runtime's blocking threads (of any lane).
  bool on_blocking_thread() const;
  // Runs job on a worker once delay has passed.
  void run_after(std::chrono::steady_clock::duration delay, Job job);
  // Runs job on the lane once delay has passed: periodic work that must not wait behind the
  // workers' queue.
  void run_after(std::chrono::steady_clock::duration delay, Job job, Lane lane);

  // Runs job on the UI thread (through the installed hook; inline when none is installed).
  // The hook receives a job that never throws, so it may be run from a C callback.
  void post_ui(Job job);
  void set_ui_hook(std::function<void(Job)> hook);

  // Future-returning forms; an exception in f becomes the error text.
  template <class F>
  auto blocking(F f, Lane lane = Lane::General) -> std::future<Result<std::invoke_result_t<F>>>;
  template <class F>
  auto task(F f) -> std::future<Result<std::invoke_result_t<F>>>;

  // Waits until all queued and running jobs have finished (tests and shutdown), including jobs
  // they start meanwhile. Timers not yet due are not waited for. Never call it from a job.
  void drain();

  // Threads alive in each pool right now (the blocking ones over all lanes).
  std::size_t worker_threads() const;
  std::size_t blocking_threads() const;
  std::size_t blocking_threads(Lane lane) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
template <class F, class R = std::invoke_result_t<F>>
std::pair<std::function<void()>, std::future<Result<R>>> package(F f) {
  auto promise = std::make_shared<std::promise<Result<R>>>();
  auto future = promise->get_future();
  auto job = [promise, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value(Result<void>{});
      } else {
        promise->set_value(Result<R>(f()));
      }
    } catch (...) {
      promise->set_value(std::unexpected(describe_exception(std::current_exception())));
    }
  };
  return {std::move(job), std::move(future)};
}
}  // namespace detail

template <class F>
auto Runtime::blocking(F f, Lane lane) -> std::future<Result<std::invoke_result_t<F>>> {
  auto [job, future] = detail::package(std::move(f));
  spawn_blocking(std::move(job), lane);
  return std::move(future);
}

template <class F>
auto Runtime::task(F f) -> std::future<Result<std::invoke_result_t<F>>> {
  auto [job, future] = detail::package(std::move(f));
  spawn(std::move(job));
  return std::move(future);
}

}  // namespace quarn::base
