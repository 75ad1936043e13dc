#pragma once

#include "shell/app.hpp"

namespace quarn::local_runner {

inline constexpr char kResumeFailedPrefix[] = "Could not resume a local connection: ";

// Makes sure the daemon of every connection directory runs. Run once at start-up on the
// blocking pool; never fails: problems are skipped or written to stderr, one line each.
void resume_connected_runners(const shell::App& app);

}  // namespace quarn::local_runner
