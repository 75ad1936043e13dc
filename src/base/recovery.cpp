/*
 * Three time rules read from a caller's clock: growing waits after failures, one pass per burst,
 * and a cap on spendings in a sliding span. They start no timers and only compare stored instants
 * with the clock when asked.
 */
#include "base/recovery.hpp"

#include <algorithm>

namespace quarn::base {

Backoff::Backoff(const Clock& clock, Clock::Duration first, Clock::Duration most)
    : clock_(clock), first_(first), most_(std::max(first, most)), next_(first) {}

Clock::Duration Backoff::failed() {
  Clock::Duration wait = next_;
  due_ = clock_.now() + wait;
  // With the default 5 s and 60 s the waits run 5, 10, 20, 40, 60, 60.
  next_ = std::min(most_, next_ * 2);
  return wait;
}

Clock::Duration Backoff::remaining() const {
  if (!due_) return Clock::Duration::zero();
  return std::max(Clock::Duration::zero(), *due_ - clock_.now());
}

void Backoff::reset() {
  due_.reset();
  next_ = first_;
}

BurstGate::BurstGate(const Clock& clock, Clock::Duration quiet) : clock_(clock), quiet_(quiet) {}

bool BurstGate::pass() {
  const auto now = clock_.now();
  const bool passes = !last_ || now - *last_ >= quiet_;
  // An event that does not pass is recorded too, so the quiet time starts over with it.
  last_ = now;
  return passes;
}

CrashBudget::CrashBudget(const Clock& clock, std::size_t limit, Clock::Duration span)
    : clock_(clock), limit_(limit), span_(span) {}

bool CrashBudget::spend() {
  const auto now = clock_.now();
  while (!spent_.empty() && now - spent_.front() >= span_) spent_.pop_front();
  if (spent_.size() >= limit_) return false;
  spent_.push_back(now);
  return true;
}

}  // namespace quarn::base
