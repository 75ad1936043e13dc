#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace quarn::base {

// A mutex around a value that becomes poisoned when a holder unwinds with an exception.
// lock() always locks; the guard tells whether an earlier holder left it poisoned.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_at_entry_(other.unwinding_at_entry_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_at_entry_) owner_->poisoned_ = true;
    }
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_at_entry_(std::uncaught_exceptions()), was_poisoned_(owner.poisoned_) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
    bool was_poisoned_ = false;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  Guard lock() { return Guard(*this); }
  bool is_poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

struct Nothing {};
// A lock that guards no data (for example a setup lock).
using PoisonableLock = PoisonableMutex<Nothing>;

}  // namespace quarn::base
