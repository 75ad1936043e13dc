/*
 * Draws 64 tokens and expects each to be 64 characters from 0-9 or a-f; a set drops duplicates, so
 * a final size of 64 means none repeated.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quarn::base {
namespace {

TEST(RandomToken, IsSixtyFourLowerCaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token.has_value()) << token.error();
    ASSERT_EQ(token->size(), 64u);
    for (char c : *token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quarn::base
