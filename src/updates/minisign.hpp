#pragma once

// Checks a release package against a minisign signature made by the configured key.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace quarn::updates {

// public_key is the base64 of the whole public key file; signature is the text of the .minisig
// file. Succeeds only for a prehashed signature by that key over data whose global signature
// over the trusted comment holds as well; legacy signatures and other keys' are refused. A
// refusal is a display text that names no key or signature bytes.
base::Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                             std::string_view public_key);

}  // namespace quarn::updates
