#include "base/runtime.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"

namespace quarn::base {

namespace {

constexpr const char* kJob = "runtime: a job";
constexpr const char* kNoThread = "runtime: cannot start a thread: ";

// Counts jobs submitted but not yet finished, for drain().
class Tracker {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t outstanding_ = 0;
};

// The runtime whose blocking thread this is, if any.
thread_local const void* blocking_owner = nullptr;

// A pool that keeps `core` threads and starts another whenever a job finds every thread busy,
// until `core + extra` run; later jobs wait in the queue. The extra threads end after
// `retire` without work. Threads hold the pool alive. `owner` marks blocking threads.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(unsigned core, std::size_t extra, std::chrono::milliseconds retire, std::shared_ptr<Tracker> tracker,
       const void* owner = nullptr)
      : core_(core), max_(core + extra), retire_(retire), tracker_(std::move(tracker)), owner_(owner) {}

  void start() {
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < core_; ++i) start_thread_locked(true);
  }

  void submit(Runtime::Job job) {
    tracker_->add();
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    // At the bound the job waits: a thread that finishes takes it.
    if (live_ >= max_) return;
    if (start_thread_locked(false) || live_ > 0) return;
    // No thread at all and none can be started: run it here rather than lose it.
    Runtime::Job orphan = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    guarded(kJob, orphan);
    orphan = nullptr;
    tracker_->done();
  }

  // Lets the threads end once the queue is empty and waits for them.
  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    exited_.wait(lock, [&] { return live_ == 0; });
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return live_;
  }

 private:
  bool start_thread_locked(bool core) {
    try {
      std::thread([self = shared_from_this(), core] { self->loop(core); }).detach();
    } catch (const std::system_error& e) {
      diagnostic(kNoThread, e.what());
      return false;
    }
    ++live_;
    return true;
  }

  void loop(bool core) {
    blocking_owner = owner_;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Runtime::Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        guarded(kJob, job);
        job = nullptr;  // what the job captured goes before drain() may return
        tracker_->done();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      auto ready = [&] { return !queue_.empty() || stopping_; };
      bool woken = true;
      if (core) {
        wake_.wait(lock, ready);
      } else {
        woken = wake_.wait_for(lock, retire_, ready);
      }
      --idle_;
      if (!woken) break;
    }
    --live_;
    exited_.notify_all();
  }

  const unsigned core_;
  const std::size_t max_;
  const std::chrono::milliseconds retire_;
  std::shared_ptr<Tracker> tracker_;
  const void* const owner_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<Runtime::Job> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// Holds delayed jobs and hands each to its pool (the workers unless another is named) when it
// is due; equal deadlines keep their order of scheduling.
class Timers {
 public:
  explicit Timers(std::shared_ptr<Pool> workers) : workers_(std::move(workers)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Timers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  void add(std::chrono::steady_clock::duration delay, Runtime::Job job, std::shared_ptr<Pool> pool = nullptr) {
    auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::steady_clock::duration::zero());
    {
      std::lock_guard lock(mutex_);
      entries_.push(Entry{due, next_++, std::move(job), pool ? std::move(pool) : workers_});
    }
    changed_.notify_all();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    Runtime::Job job;
    std::shared_ptr<Pool> pool;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  void loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto due = entries_.top().due;
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      // priority_queue::top is const; the entry is popped right after.
      auto& top = const_cast<Entry&>(entries_.top());
      Runtime::Job job = std::move(top.job);
      auto pool = std::move(top.pool);
      entries_.pop();
      lock.unlock();
      pool->submit(std::move(job));
      lock.lock();
    }
  }

  std::shared_ptr<Pool> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct Runtime::Impl {
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::shared_ptr<Pool> workers;
  // One pool per lane, in the order of Runtime::Lane.
  std::array<std::shared_ptr<Pool>, 4> blocking;
  std::unique_ptr<Timers> timers;
  std::mutex hook_mutex;
  std::function<void(Job)> ui_hook;
};

Runtime& Runtime::global() {
  // Never destroyed: detached work may still run while the process exits.
  static Runtime* const instance = new Runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return *instance;
}

Runtime::Runtime(unsigned workers, std::chrono::milliseconds idle_retire) : impl_(std::make_unique<Impl>()) {
  impl_->workers = std::make_shared<Pool>(std::max(workers, 1u), kWorkerThreads, idle_retire, impl_->tracker);
  const std::size_t bounds[] = {kGeneralThreads, kCallThreads, kSerialThreads, std::numeric_limits<std::size_t>::max()};
  for (std::size_t lane = 0; lane < impl_->blocking.size(); ++lane) {
    impl_->blocking[lane] = std::make_shared<Pool>(0u, bounds[lane], idle_retire, impl_->tracker, impl_.get());
  }
  impl_->workers->start();
  impl_->timers = std::make_unique<Timers>(impl_->workers);
}

Runtime::~Runtime() {
  impl_->timers.reset();
  impl_->tracker->wait_idle();
  impl_->workers->shutdown();
  for (auto& lane : impl_->blocking) lane->shutdown();
}

void Runtime::spawn(Job job) { impl_->workers->submit(std::move(job)); }

void Runtime::spawn_blocking(Job job, Lane lane) { impl_->blocking.at(static_cast<std::size_t>(lane))->submit(std::move(job)); }

bool Runtime::on_blocking_thread() const { return blocking_owner == impl_.get(); }

void Runtime::run_after(std::chrono::steady_clock::duration delay, Job job) {
  impl_->timers->add(delay, std::move(job));
}

void Runtime::run_after(std::chrono::steady_clock::duration delay, Job job, Lane lane) {
  impl_->timers->add(delay, std::move(job), impl_->blocking.at(static_cast<std::size_t>(lane)));
}

void Runtime::post_ui(Job job) {
  std::function<void(Job)> hook;
  {
    std::lock_guard lock(impl_->hook_mutex);
    hook = impl_->ui_hook;
  }
  Job safe = [job = std::move(job)]() mutable { guarded(kJob, job); };
  if (hook) {
    hook(std::move(safe));
  } else {
    safe();
  }
}

void Runtime::set_ui_hook(std::function<void(Job)> hook) {
  std::lock_guard lock(impl_->hook_mutex);
  impl_->ui_hook = std::move(hook);
}

void Runtime::drain() { impl_->tracker->wait_idle(); }

std::size_t Runtime::worker_threads() const { return impl_->workers->threads(); }

std::size_t Runtime::blocking_threads() const {
  std::size_t total = 0;
  for (const auto& lane : impl_->blocking) total += lane->threads();
  return total;
}

std::size_t Runtime::blocking_threads(Lane lane) const {
  return impl_->blocking.at(static_cast<std::size_t>(lane))->threads();
}

}  // namespace quarn::base
