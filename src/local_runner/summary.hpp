#pragma once

#include <chrono>

#include "base/result.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"

namespace quarn::local_runner {

inline constexpr auto kSyncInterval = std::chrono::seconds(300);

// What the tray shows of local execution, and its periodic upkeep: prunes the background set
// to the set-up connections, runs each eligible workspace's `sync-workspace` at most once per
// kSyncInterval and supervises every set-up connection's daemon. Holds the setup lock.
base::Result<LocalSummary> local_summary(const shell::App& app);

}  // namespace quarn::local_runner
