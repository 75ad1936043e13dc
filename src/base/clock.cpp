/*
 * Provides the real clock and one that tests move by hand. ManualClock keeps a steady time, a wall
 * time and a total of slept time under one mutex; sleep_for and advance both go through move,
 * which shifts the two times together. Only sleep_for adds to the total.
 */
#include "base/clock.hpp"

#include <thread>

namespace quarn::base {

namespace {

class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) const override {
    // Zero and negative durations return at once.
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(Instant{} + std::chrono::hours(1), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(Instant start, std::chrono::system_clock::time_point wall_start)
    : now_(start), wall_(wall_start) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::sleep_for(Duration d) const {
  // move takes and releases the mutex itself, so the yield below runs without it.
  move(d, true);
  // A polling loop on this clock would otherwise spin without letting other threads run.
  std::this_thread::yield();
}

void ManualClock::advance(Duration d) { move(d, false); }

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

Clock::Duration ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

void ManualClock::move(Duration d, bool slept) const {
  // Ignoring negative durations keeps the steady time from running backwards.
  if (d <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  now_ += d;
  // The two clocks may count in different ticks, hence the cast. After sleep_for(90s) both times
  // are 90 seconds later and slept_ has grown by 90; after advance(90s) slept_ is unchanged.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  if (slept) slept_ += d;
}

}  // namespace quarn::base
