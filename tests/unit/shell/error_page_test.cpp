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

// Whatever the page shows or links to, the URL's password is not in it; the address keeps the rest.
TEST(ErrorPage, NoPageHoldsTheCredentialsOfItsAddress) {
  const std::string url = "https://bob:S3cretPW@localhost:8444/desktop?x=1#f";
  const std::vector<ErrorPage> pages = {
      load_failed_page(url, "refused", "https://***@localhost:8444"),
      foreign_failed_page(url, "refused"),
      stopped_page(url, "Its web process crashed."),
  };
  for (const auto& page : pages) {
    auto html = error_page_html(page);
    EXPECT_EQ(html.find("S3cretPW"), std::string::npos) << html;
    EXPECT_EQ(html.find("bob"), std::string::npos) << html;
    EXPECT_EQ(page.url, "https://localhost:8444/desktop?x=1#f");
  }
  // Not a URL: what follows the scheme up to the last "@" is hidden.
  EXPECT_EQ(address_without_credentials("https://bob:S3cret PW@local host/"), "https://***@local host/");
  EXPECT_EQ(address_without_credentials("https://localhost/desktop"), "https://localhost/desktop");
}

TEST(ErrorPage, APageOutsideTheApplicationOffersTheWayBackAndPromisesNoRetry) {
  auto page = foreign_failed_page("https://elsewhere.test/landing", "Could not connect");
  EXPECT_EQ(page.heading, "Quarn Staging cannot reach elsewhere.test");
  EXPECT_EQ(page.url, "https://elsewhere.test/landing");
  EXPECT_EQ(page.note, "This page is not part of Quarn Staging.");
  auto html = error_page_html(page);
  EXPECT_NE(html.find("<a class=\"button\" id=\"retry\" href=\"#retry\">Try again</a> "
                      "<a class=\"button\" id=\"back\" href=\"#back\">Back to Quarn Staging</a>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("QUARN_DESKTOP_URL"), std::string::npos) << html;
  EXPECT_EQ(html.find("tries again"), std::string::npos) << html;

  // The application's own address that the shell does not try again says nothing of trying.
  EXPECT_TRUE(load_failed_page("ftp://x.test/desktop", "FTP URLs are disabled", std::nullopt, false).note.empty());
  EXPECT_EQ(error_page_html(load_failed_page("https://x.test/", "x", std::nullopt)).find("id=\"back\""),
            std::string::npos);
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
  // In the reason, the address and the check; the button's link carries no address.
  std::size_t count = 0;
  for (auto at = html.find(escaped); at != std::string::npos; at = html.find(escaped, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << html;
  EXPECT_NE(html.find("href=\"#retry\">Try again</a>"), std::string::npos) << html;
}

}  // namespace
}  // namespace quarn::shell
