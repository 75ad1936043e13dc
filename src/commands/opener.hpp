#pragma once

#include <string>

#include "base/child_watch.hpp"
#include "base/process.hpp"
#include "permissions/check.hpp"
#include "shell/invocation.hpp"

namespace quarn::commands {

// Runs the desktop's opener (`xdg-open` from the search path, never a shell) with the one
// argument, inheriting our environment and standard input. The child watch reaps it, no thread
// waits for it; the responder gets null, or the failure text, when the opener ends.
void run_system_opener(std::string argument, shell::Responder responder);

// Starts the desktop's opener with the one argument and the given standard input, and hands it
// to the child watch: what it prints reaches our standard error as lines after "opener: ". A
// start failure reads "failed to start system opener: " and the operating system's own words.
base::Status start_system_opener(std::string argument, base::Stdio input, base::ChildEnded ended);

// The URL-opener facility's page commands ("plugin:opener|..."). open_url opens a URL only when
// an allow entry of its command scopes or of the facility's global scope matches it and no deny
// entry does. Returns false for every other command, which the bridge answers as not found.
bool opener_command(shell::Invocation& call, const permissions::Admission& admission);

}  // namespace quarn::commands
