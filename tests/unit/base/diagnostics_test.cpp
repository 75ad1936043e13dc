/*
 * Checks how text from outside is made fit for a single diagnostic line. one_line escapes
 * characters that could break or disguise the line and cuts long values; diagnostic writes fixed
 * text unchanged, followed by the outside text treated that way.
 */
#include "base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::base {
namespace {

TEST(OneLine, EscapesWhatWouldBreakOrMoveTheLine) {
  struct Case {
    std::string outside, want;
  };
  const Case cases[] = {
      {"plain text: 404 Not Found", "plain text: 404 Not Found"},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"C:\\path \"quoted\" {x}", "C:\\path \"quoted\" {x}"},
      {"1.4.30\nupdater: installed", "1.4.30\\nupdater: installed"},
      {"over\rwritten", "over\\rwritten"},
      {"a\tb", "a\\tb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u{85} \\u{9b}"},
      {"line\xE2\x80\xA8" "para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}"},
      {"\xE2\x80\xAE" "evil\xE2\x81\xA6", "\\u{202e}evil\\u{2066}"},
      {"bad \xFF byte", "bad \\xff byte"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.outside), c.want) << c.outside;
}

TEST(OneLine, CutsALongValueWithAMarker) {
  // A value exactly at the limit is kept whole, with no marker.
  const std::string fits(kOutsideTextLimit, 'a');
  EXPECT_EQ(one_line(fits), fits);

  const std::string long_value(100 * 1024, 'b');
  const std::string kept(kOutsideTextLimit, 'b');
  EXPECT_EQ(one_line(long_value), kept + "[... " + std::to_string(long_value.size() - kept.size()) + " more bytes]");

  // The cut falls between characters and between escapes, never inside one.
  const std::string wide = std::string(kOutsideTextLimit - 1, 'c') + "\xE2\x80\xA6" + "tail";
  // One byte of room cannot hold the three-byte character, so it is dropped whole: 3 bytes plus
  // the 4 of "tail" make 7.
  EXPECT_EQ(one_line(wide), std::string(kOutsideTextLimit - 1, 'c') + "[... 7 more bytes]");
  const std::string escapes(kOutsideTextLimit, '\x1b');
  const std::string line = one_line(escapes);
  // Each input byte becomes four output characters, and the limit applies to the output. A limit
  // of 400 would hold 100 escapes and report 300 more bytes, as the marker counts input.
  EXPECT_EQ(line.substr(line.find('[')), "[... " + std::to_string(kOutsideTextLimit - kOutsideTextLimit / 4) + " more bytes]");
  EXPECT_EQ(line.find('['), kOutsideTextLimit);
}

TEST(Diagnostic, WritesTheFixedTextAsItIsAndTheOutsideOnOneLine) {
  testing::internal::CaptureStderr();
  // The newline and the escape sequence in the second argument must come out as visible text, or
  // the value could pass for a separate message.
  diagnostic("updater: check failed: ", "1.4.30\n\x1b[2Kupdater: installed");
  diagnostic("Local runner stopped making progress; restarting with process recovery");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "updater: check failed: 1.4.30\\n\\x1b[2Kupdater: installed\n"
            "Local runner stopped making progress; restarting with process recovery\n");
}

}  // namespace
}  // namespace quarn::base
