/*
 * Checks SemVer in three steps: valid texts parse into the expected parts and print back
 * unchanged, malformed ones give an error quoting the input, and parsed versions compare in
 * precedence order.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::base {

// Has to stay outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup,
// which does not look in there.
void PrintTo(const SemVer& v, std::ostream* os) { *os << v.to_string(); }

namespace {

TEST(SemVer, ParsesAndPrintsValidVersions) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    // Counts of dot-separated identifiers, not their values: "x.7.z.92" is 4, while "x-y-z.--" is
    // 2 because hyphens do not split.
    std::size_t pre, build;
  };
  const std::vector<Case> cases = {
      {"0.0.9", 0, 0, 9, 0, 0},
      {"1.2.3-alpha.1", 1, 2, 3, 2, 0},
      {"1.2.3-0.3.7", 1, 2, 3, 3, 0},
      {"1.0.0-x.7.z.92", 1, 0, 0, 4, 0},
      {"1.0.0-x-y-z.--", 1, 0, 0, 2, 0},
      {"1.0.0+20130313144700", 1, 0, 0, 0, 1},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, 1, 3},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, 0, 1},
      {"1.0.0+001", 1, 0, 0, 0, 1},  // leading zeros are fine in build metadata
      {"1.0.0-0A", 1, 0, 0, 1, 0},   // alphanumeric, so not a number with a leading zero
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre.size(), c.pre);
    EXPECT_EQ(v->build.size(), c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
  auto v = SemVer::parse("1.2.3-alpha.10");
  ASSERT_TRUE(v.has_value());
  // An identifier of digits only is held as a number, others as text; asking std::get for the
  // wrong one throws.
  EXPECT_EQ(std::get<std::string>(v->pre[0]), "alpha");
  EXPECT_EQ(std::get<std::uint64_t>(v->pre[1]), 10u);
}

TEST(SemVer, RefusesInvalidVersions) {
  // 18446744073709551616 is one more than 64 bits can hold, so it is refused both as a major
  // version and as a numeric pre-release identifier.
  for (std::string text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-a..b",
        "1.2.3-01", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+a b", " 1.2.3", "1.2.3 ", "1.-2.3", "a.b.c", "1.2.3-+x",
        "18446744073709551616.0.0", "1.2.3-18446744073709551616", "1..3"}) {
    SCOPED_TRACE(text);
    auto v = SemVer::parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "invalid semantic version: \"" + text + "\"");
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  // Some neighbours would swap if compared as plain text: beta.2 comes before beta.11 because 2 <
  // 11 as numbers, and 1.0.0-rc.1 comes before 1.0.0 although it is longer.
  const std::vector<std::string> ascending = {
      "0.0.9",       "0.0.10",       "0.1.0",       "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "1.0.1",
      "1.1.0",       "2.0.0",        "10.0.0",
  };
  // Compares neighbours only, each pair in both directions.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    auto a = *SemVer::parse(ascending[i]);
    auto b = *SemVer::parse(ascending[i + 1]);
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
    EXPECT_NE(a, b);
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
  EXPECT_EQ(*SemVer::parse("1.0.0-rc.1+x"), *SemVer::parse("1.0.0-rc.1"));
}

}  // namespace
}  // namespace quarn::base
