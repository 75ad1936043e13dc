#pragma once

#include <exception>
#include <string>

#include "base/diagnostics.hpp"

namespace quarn::shell {

// Runs user code from a C callback; an exception there is a programming error of the caller,
// reported and swallowed so it never unwinds through GLib.
template <class F>
void guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    base::diagnostic(std::string("shell: ") + where + " threw: ", e.what());
  } catch (...) {
    base::diagnostic(std::string("shell: ") + where + " threw");
  }
}

}  // namespace quarn::shell
