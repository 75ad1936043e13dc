#pragma once

#include <chrono>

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

}  // namespace quarn::base
