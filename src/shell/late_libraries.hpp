#pragma once

#include "base/result.hpp"

namespace quarn::shell {

// Loads the libraries that only a first instance needs: the web engine (WebKitGTK, its
// JavaScriptCore and libsoup) and libcurl. The programs do not link them: loading them is most of
// what a second launch would cost, and a second launch hands over and ends before it needs them.
// Call once on the UI thread, before any of their functions; builds that link the libraries (the
// tests) get a load that does nothing.
base::Status load_late_libraries();

}  // namespace quarn::shell
