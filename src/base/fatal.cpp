/*
 * Sends the text through diagnostic's escaping before abort raises SIGABRT.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/diagnostics.hpp"

namespace quarn::base {

void fatal_error(std::string_view text) {
  diagnostic({}, text);
  std::abort();
}

}  // namespace quarn::base
