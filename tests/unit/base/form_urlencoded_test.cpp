/*
 * Pins down form encoding in both directions with tables of inputs and exact outputs, then checks
 * that parsing undoes serialising for pairs that hold separators, spaces and non-ASCII text.
 */
#include "base/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(FormUrlencoded, EncodeKeepsOnlyTheUnreservedFew) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"+", "%2B"},
      {"~!'()", "%7E%21%27%28%29"},
      {"&=%/?#", "%26%3D%25%2F%3F%23"},
      {"\xC3\xA9", "%C3%A9"},
      {"\n\x7F", "%0A%7F"},
      {"https://h/desktop-auth?x=1", "https%3A%2F%2Fh%2Fdesktop-auth%3Fx%3D1"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
}

TEST(FormUrlencoded, SerialisesPairsInOrder) {
  EXPECT_EQ(serialize_form_urlencoded({{"code", "a b"}, {"verifier", "0f"}, {"", ""}}), "code=a+b&verifier=0f&=");
  EXPECT_EQ(serialize_form_urlencoded({}), "");
}

// Empty pieces between & are skipped, and the first = alone splits, so k=v=w gives k and v=w. A %
// without two hex digits stays as written. Bytes that are not UTF-8 become U+FFFD: %FF%C3 gives
// two of them, the cut-off sequence %E2%82 just one.
TEST(FormUrlencoded, ParseDecodesPlusPercentAndBadBytes) {
  struct Case {
    const char* input;
    FormPairs pairs;
  };
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&&=x&", {{"a", ""}, {"", "x"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"x=%C3%A9", {{"x", "\xC3\xA9"}}},
      {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"x=%E2%82", {{"x", "\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs) << c.input;
}

TEST(FormUrlencoded, RoundTripsThroughSerialisation) {
  const FormPairs pairs = {{"path", "/tasks/7?x=1&y=2"}, {"name", "caf\xC3\xA9 + cr\xC3\xA8me"}, {"empty", ""}};
  EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

}  // namespace
}  // namespace quarn::base
