/*
 * Checks the hash against fixed answers, once as 64-bit words over prefixes of one message and
 * once as hex text over paths that get the byte 0xFF appended before hashing.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quarn::base {
namespace {

std::string hex(std::uint64_t v) {
  // Sixteen hex digits for the largest value plus the terminator. The format does not pad, so a
  // hash whose top byte is zero gives 14 digits, as the "/p520" case expects.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  SipKey key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // From the reference implementation's vector table (output read as a little-endian word).
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  // SipHash reads 8-byte words: lengths 7, 8 and 15 cover a partial word, exactly one word, and
  // one word plus seven bytes.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash(key, std::string_view(message).substr(0, c.length), 2, 4), c.expected) << c.length;
}

TEST(SipHash, SipHash13OverPathsWithTheClosingByte) {
  const SipKey zero{};
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/", "cf1d3eb93fcb5a7a"},       {"/a", "4d5e0570f59b4e45"},      {"/a/", "69015801f579d69b"},
      {"/tasks/7", "fc56368524fa512d"}, {"/a?x=1", "9dcdfab846740713"}, {"/\xC3\xA9", "e9c3d9ff5e525d4a"},
      {"/p520", "7f747becff1245"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(siphash13(zero, c.path + '\xFF')), c.expected) << c.path;
}

}  // namespace
}  // namespace quarn::base
