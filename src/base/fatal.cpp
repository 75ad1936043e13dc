#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quarn::base {

void fatal_error(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace quarn::base
