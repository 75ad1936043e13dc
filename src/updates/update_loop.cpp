// No self-update facility yet: nothing is ever checked, so the phase stays idle.
#include "updates/update_loop.hpp"

namespace quarn::updates {

void run_update_loop(shell::App) {}

}  // namespace quarn::updates
