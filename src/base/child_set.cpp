/*
 * Keeps the signal handles of running children and ends their groups at shutdown. Reaping stays
 * with each child's owner, so the set only looks at ended() and drops those that are done. Once
 * end_all has closed the set it stays closed.
 */
#include "base/child_set.hpp"

#include <algorithm>
#include <csignal>
#include <thread>

namespace quarn::base {

namespace {

constexpr std::chrono::milliseconds kLookEvery{10};

// Waits until every child has been reaped by its owner or until deadline; true when all were.
bool wait_reaped(const std::vector<ChildSignal>& children, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::all_of(children.begin(), children.end(), [](const ChildSignal& c) { return c.ended(); })) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookEvery);
  }
}

}  // namespace

void ChildSet::add(ChildSignal child) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock that end_all closes the set with, so a child is either in the list
  // end_all takes or killed here.
  if (closed_) {
    (void)child.group(SIGKILL);
    return;
  }
  prune_locked();
  children_.push_back(std::move(child));
}

std::size_t ChildSet::end_all(std::chrono::milliseconds grace) {
  std::vector<ChildSignal> ending;
  {
    // The lock covers only the handover: add, running and closed do not block while end_all waits.
    std::lock_guard lock(mutex_);
    closed_ = true;
    prune_locked();
    ending = std::move(children_);
    children_.clear();
  }
  for (const auto& child : ending) (void)child.group(SIGTERM);
  // Grace can be spent twice: with 2 seconds, a child that ignores SIGTERM is killed after 2 and
  // awaited for up to 2 more.
  if (!wait_reaped(ending, std::chrono::steady_clock::now() + grace)) {
    for (const auto& child : ending) (void)child.group(SIGKILL);
    wait_reaped(ending, std::chrono::steady_clock::now() + grace);
  }
  return ending.size();
}

std::size_t ChildSet::running() {
  std::lock_guard lock(mutex_);
  prune_locked();
  return children_.size();
}

bool ChildSet::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ChildSet::prune_locked() {
  std::erase_if(children_, [](const ChildSignal& c) { return c.ended(); });
}

}  // namespace quarn::base
