#pragma once

#include <cstdio>
#include <exception>

namespace quarn::shell {

// Runs user code from a C callback; an exception there is a programming error of the caller,
// reported and swallowed so it never unwinds through GLib.
template <class F>
void guarded(const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: %s threw: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: %s threw\n", where);
  }
}

}  // namespace quarn::shell
