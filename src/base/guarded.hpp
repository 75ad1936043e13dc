#pragma once

// One way to keep exceptions out of C: a callback that GLib, GTK, WebKit, D-Bus or a thread of
// our own calls runs its C++ through guarded(), which reports what escaped on the diagnostic
// line and returns: unwinding through C frames is undefined and would leave their state half
// changed.

#include <exception>
#include <string>
#include <utility>

namespace quarn::base {

// The text of e: what() of a std::exception, a thrown string as it is, otherwise a fixed text.
std::string describe_exception(std::exception_ptr e);

// Writes "<where> threw: <text>" for the exception in flight. Never throws.
void report_escaped(const char* where, std::exception_ptr e) noexcept;

// Runs f; whatever escapes it is reported with where (who called, e.g. "shell: the setup hook").
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    report_escaped(where, std::current_exception());
  }
}

// As guarded(), for a callback that must return something: fallback when f threw.
template <class R, class F>
R guarded_or(const char* where, R fallback, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    report_escaped(where, std::current_exception());
  }
  return fallback;
}

}  // namespace quarn::base
