#include "shell/late_libraries.hpp"

namespace quarn::shell {

// The libraries came with the program.
base::Status load_late_libraries() { return {}; }

}  // namespace quarn::shell
