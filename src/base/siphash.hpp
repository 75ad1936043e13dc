#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn::base {

using SipKey = std::array<std::uint8_t, 16>;

// SipHash-c-d over bytes with a 128-bit key (k0 = first 8 bytes little-endian).
std::uint64_t siphash(const SipKey& key, std::string_view bytes, int c_rounds, int d_rounds);

inline std::uint64_t siphash13(const SipKey& key, std::string_view bytes) { return siphash(key, bytes, 1, 3); }

}  // namespace quarn::base
