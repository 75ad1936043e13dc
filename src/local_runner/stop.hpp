#pragma once

#include <string_view>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kConnectionNotStopped = "A local connection could not be stopped";

// Marks local execution as quitting and asks every connection's runner to `halt`, all at
// once. Success: every runner confirmed (or there was none) and `quitting` stays set. A runner
// failure resets `quitting` and answers every failing directory's text, one per line; other
// failures leave `quitting` set for the caller to reset. The daemons are never killed here.
base::Status stop_local_execution(const shell::App& app);

}  // namespace quarn::local_runner
