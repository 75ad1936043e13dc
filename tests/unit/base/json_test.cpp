/*
 * Checks JSON parsing, its depth limit and serialising, mostly by comparing with the library's own
 * parser. Two parsers are covered, parse_json and parse_large_json, and they must agree on what is
 * accepted and what value comes out. The depth cases are built by shared helpers and used twice,
 * once on text and once on values already parsed. The rest covers key order, invalid UTF-8 and
 * moving values out of a Json.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::base {
namespace {

TEST(Json, ParsesExactlyOneValueWithWhiteSpaceAround) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":1}", true}, {" \n\t[1,2]\r\n ", true}, {"null", true}, {"\"x\"", true},
      {"", false}, {"   ", false}, {"1 2", false}, {"{} {}", false}, {"{\"a\":1}x", false},
      {"[1,]", false}, {"\"\xFF\"", false}, {"// c\n1", false}, {"\xC2\xA0" "1", false},
      // The library alone would stop at the NUL and accept what came before it.
      {std::string("{}\0{\"a\":1}", 10), false}, {std::string("1\0", 2), false},
      {std::string("\"a\0b\"", 5), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << testing::PrintToString(c.text);
    // A refusal has to say why, so an empty error text fails too.
    if (!c.ok) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

// Equality with the library covers nesting, integers up to the unsigned 64-bit maximum, escapes
// and duplicate members, without spelling out the expected values here.
TEST(Json, BuildsTheSameValueAsTheLibrary) {
  const char* texts[] = {
      R"({"b":[1,{"c":null}],"a":"x\u00e9","f":2.5,"u":18446744073709551615,"n":-3,"t":true,"e":{},"z":[]})",
      R"({"k":1,"k":[2]})",  // the later member wins
      R"([[1,[2,[3]]],{"a":{"b":{}}},"s"])",
      "7",
  };
  for (const char* text : texts) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, Json::parse(text)) << text;
  }
}

// depth containers, each opened with `open` and closed with `close`, around a 0.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Wide but shallow: a count of 3 gives [[],[],[]], which is two levels deep whatever the count. It
// catches a depth counter that is not lowered when a container closes.
std::string many_empty_arrays(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
  return text + "]";
}

struct DepthCase {
  const char* name;
  std::string text;
  bool too_deep;
};

// Depth counts open containers, not the scalar inside: a bare 0 has depth 0 and [[0]] has depth 2.
// The sibling case wraps two texts of limit - 1 in one array, which comes to exactly the limit.
// The later sibling has limit levels inside an outer array, so it is one past. The mixed case
// opens two containers per step, 2 * 150000 = 300000.
std::vector<DepthCase> depth_cases() {
  const std::size_t limit = kMaxJsonDepth;
  return {
      {"scalar", "0", false},
      {"arrays at the limit", nested(limit, "[", "]"), false},
      {"objects at the limit", nested(limit, R"({"a":)", "}"), false},
      {"siblings each at the limit",
       "[" + nested(limit - 1, "[", "]") + "," + nested(limit - 1, R"({"a":)", "}") + "]", false},
      {"many shallow siblings", many_empty_arrays(100000), false},
      {"arrays one past the limit", nested(limit + 1, "[", "]"), true},
      {"objects one past the limit", nested(limit + 1, R"({"a":)", "}"), true},
      {"a later sibling past the limit", "[[]," + nested(limit, "[", "]") + "]", true},
      {"mixed, 300000 deep", nested(150000, R"([{"a":)", "}]"), true},
  };
}

// The parser for large texts gives the same verdict and the same value as parse_json.
TEST(Json, LargeTextParserAgreesWithTheLibrary) {
  const std::string texts[] = {
      "{\"a\":1}", " \n\t[1,2]\r\n ", "null", "true", "false", "\"x\"", "", "   ", "1 2", "{} {}", "[1,]", "{,}",
      "{\"a\" 1}", "{\"a\":}", "[", "\"open", "nul", "truex", "\"\xFF\"", "// c\n1", "\xC2\xA0" "1",
      std::string("{}\0{}", 4), "\xEF\xBB\xBF{\"bom\":1}", "\xEF\xBB\xBF", " \xEF\xBB\xBF{}",
      R"({"b":[1,{"c":null}],"a":"x\u00e9","f":2.5,"u":18446744073709551615,"n":-3,"t":true,"e":{},"z":[]})",
      R"({"k":1,"k":[2]})",
      // Escapes, surrogate pairs and their faults, raw UTF-8 and its faults, control characters.
      R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")",
      R"("\x")", R"("\u12")", R"("\u12G4")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\x01\"", "\"\t\"", "\"\x7F\"",
      // Numbers: every form of the grammar, the integer kinds and where they overflow into floats.
      "0", "-0", "-0.0", "01", "-", "1.", ".5", "1e", "1e+", "1E-2", "2.5e3", "-12", "+1", "0x10", "1.5e400",
      "1e-400", "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "[1,-1,1.0,-1e2]",
  };
  for (const auto& text : texts) {
    auto expected = parse_json(text);
    auto parsed = parse_large_json(text);
    // The verdicts are compared first, as reading the value of a failed parse would be wrong. For
    // refused texts the two error messages are not required to match.
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << testing::PrintToString(text);
    if (expected) {
      // Text is compared because == treats 1 and 1.0 as equal. The type is compared as well
      // because signed and unsigned integers print alike.
      EXPECT_EQ(to_json_text(*parsed), to_json_text(*expected)) << testing::PrintToString(text);
      EXPECT_EQ(parsed->type(), expected->type()) << testing::PrintToString(text);
    }
  }
  // At the limit the text is accepted, one level more is not. The unclosed run of brackets must
  // report its depth and not its missing end, so the check has to happen while containers open.
  for (const auto& c : std::vector<std::pair<std::string, bool>>{{nested(kMaxJsonDepth, "[", "]"), true},
                                                                  {nested(kMaxJsonDepth + 1, R"({"a":)", "}"), false},
                                                                  {std::string(300000, '['), false}}) {
    auto parsed = parse_large_json(c.first);
    EXPECT_EQ(parsed.has_value(), c.second);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), kJsonTooDeep);
    }
  }
}

TEST(Json, RefusesTextNestedDeeperThanTheLimit) {
  auto cases = depth_cases();
  // Cut off before it is complete, it is still refused for its depth.
  cases.push_back({"unclosed, 300000 deep", std::string(300000, '['), true});
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), !c.too_deep) << c.name;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), kJsonTooDeep) << c.name;
    } else {
      // Both sides are turned into text, so an accepted value is checked for contents as well as
      // for being accepted.
      EXPECT_EQ(to_json_text(*parsed), to_json_text(Json::parse(c.text))) << c.name;
    }
  }
}

TEST(Json, TellsAParsedValueNestedTooDeeply) {
  for (const auto& c : depth_cases()) {
    // The library's parse does not apply kMaxJsonDepth, so it can build the values that parse_json
    // would refuse and hand them to the check.
    EXPECT_EQ(nests_too_deep(Json::parse(c.text)), c.too_deep) << c.name;
  }
}

TEST(Json, SerialisesCompactWithSortedKeysAtEveryDepth) {
  // Keys are given out of order at the top level, in a nested object and in an object inside an
  // array, so sorting at one level alone would not pass.
  Json value = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"mid", Json::array({Json{{"k", 2}, {"a", 1}}})}};
  EXPECT_EQ(to_json_text(value), R"({"alpha":{"b":null,"y":true},"mid":[{"a":1,"k":2}],"zeta":1})");
}

// Unlike Json, which would put downloaded first, this type writes members in the order they were
// added.
TEST(Json, OrderedObjectsKeepTheirOrder) {
  OrderedJson value = OrderedJson::object();
  value["phase"] = "idle";
  value["version"] = nullptr;
  value["downloaded"] = 0;
  EXPECT_EQ(to_json_text(value), R"({"phase":"idle","version":null,"downloaded":0})");
}

TEST(Json, InvalidUtf8NeverThrows) {
  Json value = std::string("a\xFF" "b");
  std::string text;
  EXPECT_NO_THROW(text = to_json_text(value));
  // The byte FF cannot occur in UTF-8. It is written as U+FFFD, the bytes EF BF BD, and the
  // letters on both sides survive.
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, TakeMovesTextAndValuesOutAndReadsTheRest) {
  // Long enough that the characters live on the heap and not inside the string object, where
  // moving would be no cheaper than copying.
  const std::string long_text(1000, 'x');
  Json text = long_text;
  EXPECT_EQ(take_json<std::string>(text), long_text);
  // Moved out, not copied: the value left behind holds no text any more.
  EXPECT_TRUE(text.get_ref<const std::string&>().empty());

  Json nested = Json::parse(R"({"a":[1,2]})");
  Json taken = take_json<Json>(nested);
  EXPECT_EQ(taken, Json::parse(R"({"a":[1,2]})"));
  // Taking a whole Json leaves null behind, while taking its text above left a string value that
  // is empty.
  EXPECT_TRUE(nested.is_null());

  Json flag = true;
  EXPECT_TRUE(take_json<bool>(flag));
  Json indexes = Json::parse("[3,1]");
  // A list is converted element by element and keeps its order: 3 stays before 1.
  EXPECT_EQ(take_json<std::vector<std::uint64_t>>(indexes), (std::vector<std::uint64_t>{3, 1}));
}

}  // namespace
}  // namespace quarn::base
