/*
 * Checks how a base URL, its error text and its displayed form come from the text of
 * QUARN_DESKTOP_URL. Three of the four tests hand the value in as an argument, with null for an
 * unset variable, so they run without touching the environment; the last sets the variable and
 * goes through base_url(). Expected texts are built from default_origin() at run time, so the
 * tables don't depend on which origin is built in.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "origin/default_origin.hpp"
#include "origin/base_url.hpp"
#include "helpers.hpp"
#include "origin/base_url_value.hpp"

namespace quarn {
namespace {

TEST(BaseUrl, TrimsWhiteSpaceOnceThenEveryTrailingSlash) {
  const std::string fallback(origin::default_origin());
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {nullptr, fallback},
      {"\xff\xfe", fallback},
      {"", fallback},
      {" \t\n ", fallback},
      {"\u3000\u00a0\u2028", fallback},
      {"///", fallback},
      {"  ///  ", fallback},
      {"https://x.test///", "https://x.test"},
      {"  https://x.test/\n", "https://x.test"},
      {"\u00a0https://x.test\u2029", "https://x.test"},
      {"https://x.test/ /", "https://x.test/ "},
      {"https://x.test/app/", "https://x.test/app"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin::base_url_from(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// The part masked as *** ends at the last @ before the path or query: "a:b@c:pw@" goes as a whole,
// while the @ in "/x@y" or "?q@" stays. Without slashes after the first colon, the text up to that
// colon is kept, hence "user:***@bad host".
TEST(BaseUrl, AnErrorNamesTheVariableAndItsValueWithoutCredentials) {
  const std::string fallback(origin::default_origin());
  const std::string hint = "; it takes an absolute URL such as https://host:port";
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"https://bad host", R"(invalid QUARN_DESKTOP_URL "https://bad host": forbidden host code point)" + hint},
      // As set, white space and slashes included, escaped so that the message stays one line.
      {" https://bad host/\n", R"(invalid QUARN_DESKTOP_URL " https://bad host/\n": forbidden host code point)" + hint},
      {"::no \"url\"", R"(invalid QUARN_DESKTOP_URL "::no \"url\"": forbidden host code point)" + hint},
      {"https://user:pw@bad host/x@y",
       R"(invalid QUARN_DESKTOP_URL "https://***@bad host/x@y": forbidden host code point)" + hint},
      {"https://a:b@c:pw@bad host?q@",
       R"(invalid QUARN_DESKTOP_URL "https://***@bad host?q@": forbidden host code point)" + hint},
      {"https:\\\\user:pw@bad host",
       R"(invalid QUARN_DESKTOP_URL "https:\\\\***@bad host": forbidden host code point)" + hint},
      {"user:pw@bad host", R"(invalid QUARN_DESKTOP_URL "user:***@bad host": forbidden host code point)" + hint},
      // A value base_url does not take is not what failed.
      {nullptr, "invalid built-in origin \"" + fallback + "\": forbidden host code point"},
      {"  //  ", "invalid built-in origin \"" + fallback + "\": forbidden host code point"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin::base_url_error_from(c.value, "forbidden host code point"), c.want)
        << (c.value ? c.value : "(unset)");
  }
}

// Unlike the error text, this one is trimmed before it is masked. A value that trims to nothing
// gives nullopt, so a caller can tell the built-in origin from a setting.
TEST(BaseUrl, TheSettingShownToAPersonIsTheValueTakenWithoutCredentials) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {" // ", std::nullopt},
      {" http://127.0.0.1:3000/\n", "http://127.0.0.1:3000"},
      {"https://user:pw@x.test/app/", "https://***@x.test/app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin::base_url_setting_from(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(BaseUrl, ReadsTheEnvironmentAtEveryCall) {
  test::ScopedEnv unset("QUARN_DESKTOP_URL", nullptr);
  EXPECT_EQ(origin::base_url(), origin::default_origin());
  ::setenv("QUARN_DESKTOP_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(origin::base_url(), "http://127.0.0.1:9");
  ::setenv("QUARN_DESKTOP_URL", "http://127.0.0.1:10", 1);
  // A value cached at the first read would still show port 9 here.
  EXPECT_EQ(origin::base_url(), "http://127.0.0.1:10");
}

}  // namespace
}  // namespace quarn
