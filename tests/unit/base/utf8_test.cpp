/*
 * Checks UTF-8 decoding, validation, trimming, counting and cutting on byte strings with known
 * results. The tables include malformed sequences, because several of these functions must accept
 * any bytes. Each test builds its own inputs and shares only the constant replacement character,
 * so the tests do not depend on each other.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string input, expected;
  };
  // How many replacements appear depends on how far the bytes could still start a valid sequence.
  // E2 82 could, so it gives one; after F0 the next byte must be at least 90, so F0 80 80 gives
  // three. The NUL case passes its length because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82", kFffd},                        // truncated three-byte form
      {"\xE2\x82x", kFffd + "x"},                 // the byte after the subpart is read again
      {"\xF0\x80\x80", repeat(kFffd, 3)},          // overlong lead: nothing is a prefix
      {"\xED\xA0\x80", repeat(kFffd, 3)},          // surrogate
      {"\xC0\xAF", repeat(kFffd, 2)},              // C0 is never a lead
      {"\xF4\x90\x80\x80", repeat(kFffd, 4)},      // above U+10FFFF
      {"\xF1\x80\x80", kFffd},                     // truncated four-byte form
      {"\x80\xBF", repeat(kFffd, 2)},              // lone continuation bytes
      {"a\xFF" "b", "a" + kFffd + "b"},
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
    // Decoding changes a string exactly when it is malformed, so comparing input with expected
    // text also tells what the validator must return.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
  int count = 0;
  // Walks all code points, surrogates included. The total alone would miss one character swapped
  // for another, so the two lists below pin down likely mistakes.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t c : {U'\u200B', U'\uFEFF', U'\u180E', U'\u001C', U'\u001F'}) EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\u0085', U'\u00A0', U'\u1680', U'\u202F', U'\u3000', U'\u000B'}) EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input, both, start, end;
  };
  // U+200B and U+FEFF look blank but are not white space, so they stay. An input of white space
  // alone becomes empty in all three forms.
  const Case cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000\u00A0x\u2029\u0085", "x", "x\u2029\u0085", "\u3000\u00A0x"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx", "\uFEFFx", "\uFEFFx", "\uFEFFx"},
      {" \t\n", "", "", ""},
      {"", "", "", ""},
      {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.both) << c.input;
    EXPECT_EQ(trim_white_space_start(c.input), c.start) << c.input;
    EXPECT_EQ(trim_white_space_end(c.input), c.end) << c.input;
  }
}

TEST(Utf8, TrimsAsciiSpaceOnlyAndAcceptsAnyBytes) {
  // Only space, tab, CR and LF are trimmed here; vertical tab, form feed and U+00A0 stay, and
  // invalid bytes pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n 42 \r\n", "42"},
      {"\u00A0x\u00A0", "\u00A0x\u00A0"},
      {"\v\fx", "\v\fx"},
      {"\xFF a \xFE", "\xFF a \xFE"},
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& [input, trimmed] : cases) EXPECT_EQ(trim_ascii_space(input), trimmed) << input;
}

TEST(Utf8, CountsAndCutsByScalarValues) {
  // The five characters take 1, 2, 3, 4 and 1 bytes. A limit of 2 therefore keeps 3 bytes and a
  // limit of 4 keeps 10, without cutting inside a character.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(truncate_scalars(text, 0), "");
  EXPECT_EQ(truncate_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_scalars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_scalars(text, 5), text);
  EXPECT_EQ(truncate_scalars(text, 99), text);
}

TEST(Utf8, NextScalarWalksAndAppendRoundTrips) {
  const std::string text = "x\xC3\xA9\xF0\x9F\x98\x80";
  // next_scalar moves `pos` past each character and returns nothing at the end, which stops the
  // loop with `pos` at 1 + 2 + 4 = 7, the size of the text.
  std::size_t pos = 0;
  std::string rebuilt;
  while (auto c = next_scalar(text, pos)) append_utf8(rebuilt, *c);
  EXPECT_EQ(rebuilt, text);
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace quarn::base
