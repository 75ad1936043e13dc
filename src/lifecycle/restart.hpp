#pragma once

// The restart side of the quit gate, for the update install.

#include "lifecycle/quit_gate.hpp"

namespace quarn::lifecycle {

// Opens the gate again after a restart that prepare_restart allowed did not happen, in the
// order prepare_restart itself rolls back a failed stop.
void roll_back_restart(const shell::App& app);

}  // namespace quarn::lifecycle
