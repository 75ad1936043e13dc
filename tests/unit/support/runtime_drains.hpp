#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/runtime.hpp"
#include "helpers.hpp"

namespace quarn::test {

// Whether Runtime::global().drain() comes back within `limit`, the caller's UI jobs run
// meanwhile. A drain that does not is left running on a thread of its own, so the test reports
// instead of hanging.
inline bool runtime_drains(std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  std::thread([drained] {
    base::Runtime::global().drain();
    drained->set_value();
  }).detach();
  return arrives(done, limit);
}

}  // namespace quarn::test
