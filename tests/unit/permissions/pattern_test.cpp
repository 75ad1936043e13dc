/*
 * Exercises the two matchers that a grant is built from: Glob for labels and OriginPattern for
 * page URLs. Both are compiled from text first, and that step can fail, so the tests check
 * compile() before they call matches(). Each matcher has a table of matches and non-matches and a
 * set of sources that must not compile.
 */
#include <gtest/gtest.h>

#include <string>

#include "permissions/glob.hpp"
#include "permissions/origin_pattern.hpp"

namespace quarn::permissions {
namespace {

// The glob has to cover the label from end to end. "a*b*c" takes "abbbc" because a star may stand
// for nothing or for "bb", but not "acb", where nothing ends in c.
TEST(Glob, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    std::string glob, label;
    bool match;
  };
  // Bracket and escape rules: a "]" right after "[" belongs to the set, "!" negates it, and a
  // backslash makes the next character literal, so "a\*" matches "a*" but not "ab".
  for (const auto& c : std::vector<Case>{
           {"main", "main", true},        {"main", "Main", false},          {"main", "main2", false},
           {"main", "amain", false},      {"main", "", false},              {"child-*", "child-", true},
           {"child-*", "child-9f3a", true}, {"child-*", "Child-9f3a", false}, {"child-*", "child", false},
           {"child-*", "xchild-1", false}, {"*", "", true},                 {"a*b*c", "abbbc", true},
           {"a*b*c", "acb", false},       {"?", "x", true},                 {"?", "", false},
           {"c[0-9]", "c7", true},        {"c[0-9]", "cx", false},          {"c[!0-9]", "cx", true},
           {"c[]x]", "c]", true},         {"a\\*", "a*", true},             {"a\\*", "ab", false},
       }) {
    SCOPED_TRACE(c.glob + " ~ " + c.label);
    auto glob = Glob::compile(c.glob);
    ASSERT_TRUE(glob.has_value()) << glob.error();
    EXPECT_EQ(glob->matches(c.label), c.match);
  }
  // An unclosed bracket, or a backslash with nothing after it, fails here and is not taken as
  // literal text.
  EXPECT_FALSE(Glob::compile("c[0-9").has_value());
  EXPECT_FALSE(Glob::compile("trailing\\").has_value());
}

// Scheme, host and port decide; path, query and fragment don't. Scheme and host ignore case, and
// the port is compared as a number, so ":443", ":0443" and an empty port all mean the https
// default. A URL with credentials doesn't match even on the right host, and 99999 is above the
// highest port, 65535, so that URL matches nothing.
TEST(OriginPattern, MatchesEveryPageOfTheOriginOnly) {
  auto pattern = OriginPattern::compile("https://app.example");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  struct Case {
    std::string url;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"https://app.example", true},
           {"https://app.example/", true},
           {"https://app.example/desktop/tasks/1?tab=log#end", true},
           {"https://app.example?q", true},
           {"https://app.example#x", true},
           {"https://APP.example/desktop", true},
           {"HTTPS://app.example/", true},
           {"https://app.example:443/desktop", true},
           {"https://app.example:0443/desktop", true},
           {"http://app.example/desktop", false},
           {"https://app.example:8443/desktop", false},
           {"https://app.example:/", true},
           {"https://app.example.other/", false},
           {"https://other.app.example/", false},
           {"https://app.exampl/", false},
           {"https://user:pw@app.example/", false},
           {"https://evil.test/?https://app.example", false},
           {"wss://app.example/", false},
           {"https:app.example/", false},
           {"about:blank", false},
           {"data:text/html,https://app.example", false},
           {"", false},
           {"https://app.example:99999/", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pattern->matches(c.url), c.match);
  }
  // Without a port, http means 80, so the second URL is of another origin than port 3000.
  auto port = OriginPattern::compile("http://localhost:3000");
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(port->matches("http://localhost:3000/x"));
  EXPECT_FALSE(port->matches("http://localhost/x"));
}

// A pattern names one plain origin. Wildcards, groups, a path such as /desktop, a query, a
// fragment, credentials and IPv6 hosts are refused, as is port 65536, one past the highest.
// Refusing at compile time keeps such a source from becoming a grant that matches something else.
TEST(OriginPattern, RefusesSyntaxItDoesNotSupport) {
  for (std::string source : {"https://*.app.example", "https://app.example/*", "https://app.example/desktop",
                             "https://app.example:*", "https://:name.example", "https://app.example?x",
                             "https://app.example#x", "https://u@app.example", "https://[::1]", "*://app.example",
                             "ftp://app.example", "app.example", "https://", "https://app.example:65536",
                             "https://(a|b).example", "https://{a,b}.example"}) {
    SCOPED_TRACE(source);
    auto pattern = OriginPattern::compile(source);
    ASSERT_FALSE(pattern.has_value());
    // The source is quoted as given; resolve() hands this same text on to its caller.
    EXPECT_EQ(pattern.error(), "unsupported URL pattern: " + source);
  }
}

}  // namespace
}  // namespace quarn::permissions
