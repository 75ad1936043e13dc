/*
 * Computes a keyed 64-bit hash: the key seeds four words, each 8-byte block is mixed in, a last
 * block adds the tail and the length, and d_rounds more rounds finish it.
 */
#include "base/siphash.hpp"

#include <bit>

namespace quarn::base {

namespace {

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  // Shifting byte by byte gives the same value on hosts of either byte order; n must not exceed 8.
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash(const SipKey& key, std::string_view bytes, int c_rounds, int d_rounds) {
  const std::uint64_t k0 = load_le(key.data(), 8);
  const std::uint64_t k1 = load_le(key.data() + 8, 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  };
  for (; i + 8 <= len; i += 8) compress(load_le(data + i, 8));
  // Runs even when no bytes remain. At most 7 do, so they never reach the top byte, which holds
  // the length modulo 256.
  compress(load_le(data + i, len - i) | (static_cast<std::uint64_t>(len & 0xFF) << 56));
  s.v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quarn::base
