#include "base/json.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << testing::PrintToString(c.text);
    if (!c.ok) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(Json, SerialisesCompactWithSortedKeysAtEveryDepth) {
  Json value = {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"mid", Json::array({Json{{"k", 2}, {"a", 1}}})}};
  EXPECT_EQ(to_json_text(value), R"({"alpha":{"b":null,"y":true},"mid":[{"a":1,"k":2}],"zeta":1})");
}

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
  EXPECT_EQ(text, "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace quarn::base
