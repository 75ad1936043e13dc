#include "shell/error_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::shell {
namespace {

TEST(ErrorPage, ALoadFailureNamesTheHostAndWhatToCheck) {
  auto page = load_failed_page("https://staging.quarn.app/desktop", "Could not connect: Connection refused", std::nullopt);
  EXPECT_EQ(page.heading, "Quarn Staging cannot reach staging.quarn.app");
  EXPECT_EQ(page.reason, "Could not connect: Connection refused");
  EXPECT_EQ(page.button, "Try again");
  EXPECT_EQ(page.checks, std::vector<std::string>{"Check the network connection."});

  auto set = load_failed_page("http://localhost:3000/desktop", "refused", "http://localhost:3000");
  EXPECT_EQ(set.heading, "Quarn Staging cannot reach localhost:3000");
  EXPECT_EQ(set.checks.back(), "Check QUARN_DESKTOP_URL, which is set to http://localhost:3000.");

  EXPECT_EQ(load_failed_page("not a url", "x", std::nullopt).heading, "Quarn Staging cannot open the page");
}

TEST(ErrorPage, StoppedPageOffersReload) {
  auto page = stopped_page("https://x.test/desktop", "Its web process crashed.");
  EXPECT_EQ(page.heading, "The page stopped unexpectedly");
  EXPECT_EQ(page.button, "Reload");
  EXPECT_TRUE(page.checks.empty());
}

TEST(ErrorPage, EveryTextFromOutsideIsEscaped) {
  const std::string hostile = "\"'><script>alert(1)</script>&";
  auto page = load_failed_page("https://x.test/?q=" + hostile, "engine " + hostile, "https://x.test/" + hostile);
  auto html = error_page_html(page);
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("'>"), std::string::npos) << html;
  const std::string escaped = "&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;";
  // In the reason, the address, the check and the button's link.
  std::size_t count = 0;
  for (auto at = html.find(escaped); at != std::string::npos; at = html.find(escaped, at + 1)) ++count;
  EXPECT_EQ(count, 4u) << html;
  EXPECT_NE(html.find("href=\"https://x.test/?q=" + escaped + "\">Try again</a>"), std::string::npos) << html;
}

}  // namespace
}  // namespace quarn::shell
