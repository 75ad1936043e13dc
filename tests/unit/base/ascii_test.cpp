#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace quarn::base {
namespace {

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  // Bytes next to the letter ranges and UTF-8 bytes ("É" is C3 89) must stay as they are.
  EXPECT_EQ(ascii_lowered("@AZ[`az{ \xC3\x89 HTTPS"), "@az[`az{ \xC3\x89 https");

  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"HTTPS://host", "https://", false, true},
      {"http", "https://", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é differ: only ASCII folds
      {"[", "{", false, false},                // '[' is 'Z' + 1, '{' is 'z' + 1
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_starts_with_ignoring_case(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

TEST(Ascii, HexDigitsReadAndWrite) {
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (auto [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;

  const std::array<std::uint8_t, 4> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000fa5ff");
  std::string out = "%";
  append_hex_byte(out, 0xab, kUpperHexDigits);
  EXPECT_EQ(out, "%AB");
}

}  // namespace
}  // namespace quarn::base
