#pragma once

#include <chrono>
#include <mutex>

namespace quarn::base {

// Time as long waits see it, so tests can run minutes in milliseconds.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(Duration d) const = 0;
};

// The real clocks.
const Clock& system_clock();

// A test clock that only moves when told: sleep_for(d) returns at once with both clocks d
// later, advance(d) moves them from outside. Safe to share between threads.
class ManualClock : public Clock {
 public:
  // Starts an hour past the steady epoch, so that "now minus a minute" is still a real
  // instant, and at the real wall time unless told otherwise.
  ManualClock();
  ManualClock(Instant start, std::chrono::system_clock::time_point wall_start);

  Instant now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(Duration d) const override;

  void advance(Duration d);
  // Sets the wall clock alone, the steady one stays.
  void set_wall(std::chrono::system_clock::time_point t);
  // Total time passed in sleep_for calls, for tests that check how long code chose to wait.
  Duration slept() const;

 private:
  void move(Duration d, bool slept) const;

  mutable std::mutex mutex_;
  mutable Instant now_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable Duration slept_{};
};

}  // namespace quarn::base
