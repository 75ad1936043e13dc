/*
 * Turns an exception of any type into text and reports it on the diagnostic line. The exception is
 * rethrown inside a local try, so that the catch clauses can tell its type. Building the text can
 * itself throw, which report_escaped catches to keep its noexcept promise.
 */
#include "base/guarded.hpp"

#include <cstdio>

#include "base/diagnostics.hpp"

namespace quarn::base {

namespace {

constexpr const char* kThrew = " threw: ";
constexpr const char* kUnknownException = "unknown exception";
constexpr const char* kNoException = "no exception";

}  // namespace

std::string describe_exception(std::exception_ptr e) {
  // rethrow_exception must not be given a null pointer.
  if (!e) return kNoException;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : kUnknownException;
  } catch (...) {
    return kUnknownException;
  }
}

void report_escaped(const char* where, std::exception_ptr e) noexcept {
  try {
    diagnostic(std::string(where) + kThrew, describe_exception(e));
  } catch (...) {
    // The line could not be built (no memory): the fixed part alone.
    std::fputs(where, stderr);
    std::fputs(" threw\n", stderr);
  }
}

}  // namespace quarn::base
