/*
 * Checks `authorize` row by row: a fake window with a label and a page address, a base address in
 * the environment, and a workspace id go in, and either the accepted id or an exact error text
 * comes out. The rows also pin the order of the checks, since some of them are wrong in two ways
 * and must give the earlier error. A last case covers a base address that does not parse.
 */
#include "local_runner/authorize.hpp"

#include <gtest/gtest.h>

#include "base/url.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

using test::FakeWindow;
using test::ScopedEnv;

constexpr char kWs[] = "0a1b2c3d-0000-4000-8000-00000000000a";
// Shared by a wrong label and a wrong origin, so the caller cannot tell from the text which of the
// two failed.
constexpr char kWindow[] = "Local projects can only be managed from the main Quarn window";
// Given only for a window that has already passed the label and origin checks.
constexpr char kWorkspace[] = "Invalid workspace";

struct Case {
  const char* base;
  const char* label;
  const char* page;
  std::string workspace;
  const char* error;  // nullptr: admitted
};

// The order shows in rows with two faults: label "child-1f" with workspace "bad" must give the
// window error. Several malformed ids are exactly 36 bytes long, so a length check alone would
// admit them: one has its first hyphen a place early, one begins with a space, and one holds a
// two-byte character, making 35 characters in 36 bytes.
TEST(Authorize, WindowThenOriginThenWorkspace) {
  const Case cases[] = {
      {"https://app.example.test", "main", "https://app.example.test/desktop", kWs, nullptr},
      {"https://app.example.test", "main", "https://app.example.test/a/b?x=1#y", kWs, nullptr},
      {"https://app.example.test", "main", "https://app.example.test:443/desktop", kWs, nullptr},
      {"https://app.example.test:443", "main", "https://app.example.test/desktop", kWs, nullptr},
      {"https://app.example.test/", "main", "https://APP.example.test/", kWs, nullptr},
      {"http://localhost:3000", "main", "http://localhost:3000/desktop", kWs, nullptr},
      {"https://app.example.test", "main", "https://app.example.test/", "0A1B2C3D-ABCD-4000-8000-00000000000A", nullptr},
      // Another scheme, port or host (even one resolving to the same address) is another origin.
      {"https://app.example.test", "main", "http://app.example.test/desktop", kWs, kWindow},
      {"https://app.example.test", "main", "https://app.example.test:8443/desktop", kWs, kWindow},
      {"http://localhost:3000", "main", "http://127.0.0.1:3000/desktop", kWs, kWindow},
      {"https://app.example.test", "main", "https://evil.example.test/desktop", kWs, kWindow},
      // Local pages and other opaque origins never pass, not even against themselves.
      {"https://app.example.test", "main", "quarn-app://localhost/index.html", kWs, kWindow},
      {"https://app.example.test", "main", "about:blank", kWs, kWindow},
      {"https://app.example.test", "main", "data:text/html,x", kWs, kWindow},
      {"https://app.example.test", "main", "file:///tmp/page.html", kWs, kWindow},
      {"https://app.example.test", "main", "", kWs, kWindow},
      {"custom://app/desktop", "main", "custom://app/desktop", kWs, kWindow},
      // Only the window named exactly main.
      {"https://app.example.test", "child-1f", "https://app.example.test/desktop", kWs, kWindow},
      {"https://app.example.test", "Main", "https://app.example.test/desktop", kWs, kWindow},
      {"https://app.example.test", "child-1f", "https://app.example.test/desktop", "bad", kWindow},
      {"https://app.example.test", "main", "https://evil.example.test/", "bad", kWindow},
      // The workspace form, in bytes.
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3-d0000-4000-8000-00000000000a", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3d-0000-4000-8000-00000000000", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3d-0000-4000-8000-00000000000ab", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3d-0000-4000-8000-00000000000 ", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", " 0a1b2c3d-0000-4000-8000-00000000000", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3g-0000-4000-8000-00000000000a", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3d_0000-4000-8000-00000000000a", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "0a1b2c3\xc3\xa4-000-4000-8000-00000000000a", kWorkspace},
      {"https://app.example.test", "main", "https://app.example.test/", "", kWorkspace},
  };
  for (const Case& c : cases) {
    // Set for each row before the call, because `authorize` takes the base address from the
    // environment and not from a parameter.
    ScopedEnv env("QUARN_DESKTOP_URL", c.base);
    FakeWindow window(c.label, c.page);
    auto got = authorize(window, c.workspace);
    // Names the failing row; the brackets make a leading or trailing space in the workspace
    // visible.
    std::string where = std::string(c.base) + " " + c.label + " " + c.page + " [" + c.workspace + "]";
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << where << ": " << got.error();
      // The id comes back as it was given: the upper-case row must not be turned into lower case.
      EXPECT_EQ(got->text(), c.workspace) << where;
    } else {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error(), c.error) << where;
    }
  }
}

TEST(Authorize, UnparsableBaseFailsEveryWindowWithTheParserText) {
  ScopedEnv env("QUARN_DESKTOP_URL", "https://exa mple.test");
  // The expected text is taken from the parser itself, so the case holds whatever its wording is.
  auto parser = base::Url::parse("https://exa mple.test");
  ASSERT_FALSE(parser);
  for (const char* label : {"main", "child-1"}) {
    FakeWindow window(label, "https://exa mple.test/");
    // The workspace is bad as well, and one of the labels is wrong, yet the parser's error is
    // expected for both: the base address is parsed before anything else is judged.
    auto got = authorize(window, "bad");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), parser.error()) << label;
  }
}

}  // namespace
}  // namespace quarn::local_runner
