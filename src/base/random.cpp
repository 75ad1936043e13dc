/*
 * Fills buffers from getrandom and turns 32 such bytes into a hex token, passing a failure on as
 * an errno or a text.
 */
#include "base/random.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "base/ascii.hpp"

namespace quarn::base {

int fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes would make no progress, so that counts as EIO instead of looping forever.
    if (got <= 0) return got < 0 ? errno : EIO;
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

Result<std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (int err = fill_random(bytes); err != 0) return fail(std::string("random source failed: ") + std::strerror(err));
  return lower_hex(bytes);
}

}  // namespace quarn::base
