#pragma once

// When a window tries its page again by itself, kept apart from the timers that run it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/clock.hpp"

namespace quarn::base {

// Waits between tries that keep failing: the first wait is `first`, each later one twice the
// one before, never more than `most`.
class Backoff {
 public:
  explicit Backoff(const Clock& clock, Clock::Duration first = std::chrono::seconds(5),
                   Clock::Duration most = std::chrono::seconds(60));

  // A try failed: the next one is due a wait from now. Answers that wait.
  Clock::Duration failed();
  // How long until the next try is due; zero once it is, or when nothing has failed.
  Clock::Duration remaining() const;
  bool due() const { return remaining() == Clock::Duration::zero(); }
  // A try succeeded: nothing is due, and the next failure waits `first` again.
  void reset();

 private:
  const Clock& clock_;
  Clock::Duration first_;
  Clock::Duration most_;
  Clock::Duration next_;
  std::optional<Clock::Instant> due_;
};

// One pass per burst of events: an event passes when none came within `quiet` before it, so a
// stream of events closer together than that passes only its first.
class BurstGate {
 public:
  explicit BurstGate(const Clock& clock, Clock::Duration quiet = std::chrono::seconds(5));

  // Records an event now; true when it passes.
  bool pass();

 private:
  const Clock& clock_;
  Clock::Duration quiet_;
  std::optional<Clock::Instant> last_;
};

// At most `limit` spendings within any `span`: a refused one is not recorded.
class CrashBudget {
 public:
  explicit CrashBudget(const Clock& clock, std::size_t limit = 3, Clock::Duration span = std::chrono::minutes(5));

  // True, and recorded, when fewer than `limit` were spent in the span before now.
  bool spend();

 private:
  const Clock& clock_;
  std::size_t limit_;
  Clock::Duration span_;
  std::deque<Clock::Instant> spent_;
};

}  // namespace quarn::base
