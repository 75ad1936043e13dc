#include "shell/web_engine.hpp"

namespace quarn::shell {

// The libraries came with the program.
base::Status load_web_engine() { return {}; }

}  // namespace quarn::shell
