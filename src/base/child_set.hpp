#pragma once

// Children that must not outlive the program: each leads a process group of its own, and the
// set ends them, groups and all, when the program goes.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/process.hpp"

namespace quarn::base {

class ChildSet {
 public:
  // A child started while the set is open joins it; once the set has ended its children, a
  // newcomer's group is killed at once.
  void add(ChildSignal child);
  // SIGTERM to every group still running, SIGKILL to those whose leader has not been reaped
  // after grace; then waits up to grace more for their owners to reap them. Closes the set.
  // Answers how many were still running.
  std::size_t end_all(std::chrono::milliseconds grace);
  // Children not yet reaped by their owners.
  std::size_t running();
  // Whether end_all has run: a child of the set that ended by a signal since was ended by it.
  bool closed();

 private:
  void prune_locked();
  std::mutex mutex_;
  std::vector<ChildSignal> children_;
  bool closed_ = false;
};

}  // namespace quarn::base
