#include "base/random.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "base/ascii.hpp"

namespace quarn::base {

Result<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return lower_hex(bytes);
}

}  // namespace quarn::base
