#pragma once

#include "base/result.hpp"

namespace quarn::shell {

// Makes the web engine's libraries ready for the first WebKit call. The programs do not link
// them: loading them is most of what a second launch would cost, and a second launch hands over
// and ends before it needs them. Call once on the UI thread, before any WebKit function; builds
// that link the libraries (the tests) get a load that does nothing.
base::Status load_web_engine();

}  // namespace quarn::shell
