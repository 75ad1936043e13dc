// Placeholder until the verifier lands: every package is refused, so nothing unchecked installs.
#include "updates/minisign.hpp"

namespace quarn::updates {

base::Status verify_minisign(std::span<const std::uint8_t>, std::string_view, std::string_view) {
  return base::fail("Signature verification is not available in this build");
}

}  // namespace quarn::updates
