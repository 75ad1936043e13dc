#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

inline constexpr std::chrono::seconds kCheckPause{1200};

// One check: an error text, no update, or the update found.
using UpdateCheck = std::function<base::Result<std::optional<FoundUpdate>>()>;
// Runs the job once the delay has passed.
using Timer = std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>;

// The update check loop, started once at start-up as a runtime task: checks at once and then
// 1200 s after each check, until one finds an update. Each later check is a runtime timer.
void run_update_loop(shell::App app);
// The same loop over check, each later check handed to timer kCheckPause after the previous
// one ended; nothing more is handed to it once an update was found.
void run_update_loop(shell::App app, UpdateCheck check, Timer timer);
// The same, pausing on clock between checks; returns once an update was found.
void run_update_loop(shell::App app, const base::Clock& clock, const UpdateCheck& check);

}  // namespace quarn::updates
