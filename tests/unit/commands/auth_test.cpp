/*
 * Checks both ends of the desktop sign-in: building the login and session URLs, starting a login,
 * and finishing it from a deep link. start_desktop_auth stores a fresh verifier in AuthState and
 * hands the login URL to an opener. A later link takes that verifier and sends the main window to
 * the session URL carrying the code and the verifier. The SignIn tests share that state through a
 * fake platform, while the DesktopOpener tests launch a recording fake program as a real child
 * process.
 */
#include "commands/auth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/auth_state.hpp"
#include "fakes.hpp"
#include "helpers.hpp"
#include "opener_fixture.hpp"
#include "origin/default_origin.hpp"

namespace quarn::commands {
namespace {

using test::FakePlatform;
using test::FakeWindow;

// Has the 64-character lowercase hex shape that start_desktop_auth is expected to generate, so it
// goes into a query unencoded.
const std::string kVerifier(64, 'a');

// The callback's own "?", "=" and "&" must be escaped to stay inside the single callbackUrl value:
// "?c=" becomes "%3Fc%3D" and "&channel" becomes "%26channel". Left bare, channel would be read as
// a parameter of the login page.
TEST(LoginUrl, CarriesTheCallbackFormEncoded) {
  auto url = login_url("https://x.test", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://x.test/login?callbackUrl=%2Fdesktop-auth%3Fc%3D"
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef%26channel%3Dstaging");
}

// The suffix is joined to the base's text, so "/login" lands behind "#top", while callbackUrl is
// appended to the query that was already there.
TEST(LoginUrl, KeepsAQueryAndFragmentTheBaseAlreadyHas) {
  auto url = login_url("https://x.test/app?x=1#top", "ab");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://x.test/app?x=1&callbackUrl=%2Fdesktop-auth%3Fc%3Dab%26channel%3Dstaging#top/login");
}

TEST(LoginUrl, AnswersTheParserMessageForABaseThatIsNoUrl) {
  auto url = login_url("not a url", "ab");
  ASSERT_FALSE(url);
  EXPECT_FALSE(url.error().empty());
}

// Form encoding turns the space into "+" and a literal plus into "%2B", which keeps the two apart
// for the receiver.
TEST(SessionUrl, EncodesCodeAndVerifierInOrder) {
  auto url = session_url("https://x.test", "a b/c+d&e", "0f");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://x.test/api/desktop-auth/session?code=a+b%2Fc%2Bd%26e&verifier=0f");
}

// Gives each test an app with its own AuthState and one window labelled "main". The state must be
// managed before auth() can look it up.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : platform(std::make_shared<FakePlatform>()), app(platform) {
    app.manage(std::make_shared<AuthState>());
    main = platform->add("main");
  }
  AuthState& auth() { return app.state<AuthState>(); }
  // The lock guard is a temporary, so it is released once the value has been copied and is not
  // held while a handler runs.
  std::optional<std::string> pending() { return *auth().pending_verifier.lock(); }
  void set_pending(std::optional<std::string> value) { *auth().pending_verifier.lock() = std::move(value); }
  // Pumps the fake platform after the handler returns, so the checks that follow a link see the
  // windows after that step. A failed assertion here leaves only this helper, not the calling
  // test.
  void link(const std::string& text) {
    auto url = base::Url::parse(text);
    ASSERT_TRUE(url) << text;
    handle_deep_link(app, *url);
    platform->pump();
  }
  // The code is inserted as given, so callers pass it already form encoded.
  std::string session(const std::string& encoded_code, const std::string& verifier) const {
    return std::string(origin::default_origin()) + "/api/desktop-auth/session?code=" + encoded_code +
           "&verifier=" + verifier;
  }

  std::shared_ptr<FakePlatform> platform;
  shell::App app;
  std::shared_ptr<FakeWindow> main;
};

TEST_F(SignIn, StartOpensTheLoginPageAndKeepsOnlyTheNewestVerifier) {
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    return {};
  };
  ASSERT_TRUE(start_desktop_auth(app, auth(), open));
  ASSERT_TRUE(start_desktop_auth(app, auth(), open));
  ASSERT_EQ(opened.size(), 2u);
  auto second = pending();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::regex_match(*second, std::regex("[0-9a-f]{64}")));
  const std::string prefix = std::string(origin::default_origin()) + "/login?callbackUrl=%2Fdesktop-auth%3Fc%3D";
  EXPECT_EQ(opened[1], prefix + *second + "%26channel%3Dstaging");
  // Each start makes its own verifier, so two logins in a row never share a URL here.
  EXPECT_NE(opened[0], opened[1]);

  // The link that completes the first login travels with the second verifier.
  link("quarn-staging://auth?code=first");
  ASSERT_EQ(main->navigated.size(), 1u);
  EXPECT_EQ(main->navigated[0], session("first", *second));
  EXPECT_EQ(main->shows, 1);
  EXPECT_EQ(main->unminimizes, 1);
  EXPECT_EQ(main->focus_requests, 1);
  EXPECT_EQ(pending(), std::nullopt);

  // A second link finds no verifier and shows nothing.
  link("quarn-staging://auth?code=again");
  EXPECT_EQ(main->navigated.size(), 1u);
  EXPECT_EQ(main->shows, 1);
}

// A failed opener does not roll the state back: the verifier of this attempt stays pending.
TEST_F(SignIn, AFailedOpeningAnswersItsTextAndKeepsTheVerifier) {
  auto answer = start_desktop_auth(app, auth(), [](const std::string&) { return base::fail("opener broke"); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "opener broke");
  EXPECT_TRUE(pending());
}

// The login URL is built before the state is touched, so a base that does not parse neither
// replaces "older" nor reaches the opener.
TEST_F(SignIn, AnUnusableBaseUrlAnswersTheParserMessageAndLeavesTheStateAlone) {
  set_pending("older");
  // Held in an optional so that reset() can end the override before the checks instead of at the
  // end of the test.
  std::optional<test::ScopedEnv> unusable(std::in_place, "QUARN_DESKTOP_URL", "not a url");
  bool opened = false;
  auto answer = start_desktop_auth(app, auth(), [&](const std::string&) -> base::Status {
    opened = true;
    return {};
  });
  unusable.reset();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), login_url("not a url", kVerifier).error());
  EXPECT_FALSE(opened);
  EXPECT_EQ(pending(), "older");
}

struct LinkCase {
  const char* link;
  std::optional<std::string> navigated;  // encoded code, none when the link is ignored
  // Whether the link uses up the pending verifier; an ignored link must leave it for the real one.
  bool spends;
};

TEST_F(SignIn, RoutesAuthLinksAndIgnoresTheRest) {
  // The first code wins, and an empty code still counts as one. "a+b%2Fc%20d" decodes to "a b/c d"
  // and is encoded again as "a+b%2Fc+d", so both spellings of a space come out as "+". The host is
  // compared case-sensitively, and "quarn-staging:auth" has no host at all.
  const LinkCase cases[] = {
      {"quarn-staging://auth?code=abc", "abc", true},
      {"quarn-staging://auth?code=", "", true},
      {"quarn-staging://auth?code=one&code=two", "one", true},
      {"quarn-staging://auth?state=x&code=a+b%2Fc%20d", "a+b%2Fc+d", true},
      {"quarn-staging://auth/path?code=p", "p", true},
      {"quarn-staging://auth", std::nullopt, false},
      {"quarn-staging://auth?codes=x", std::nullopt, false},
      {"quarn-staging://AUTH?code=x", std::nullopt, false},
      {"quarn-staging:auth?code=x", std::nullopt, false},
      {"quarn-staging://notification?path=/t/1", std::nullopt, false},
      {"quarn-staging://other?code=x", std::nullopt, false},
      {"https://auth/?code=x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // All rows share one window and one state, so both are reset before each link.
    main->navigated.clear();
    main->shows = 0;
    set_pending(kVerifier);
    link(c.link);
    if (c.navigated) {
      ASSERT_EQ(main->navigated.size(), 1u);
      EXPECT_EQ(main->navigated[0], session(*c.navigated, kVerifier));
      EXPECT_EQ(main->shows, 1);
    } else {
      EXPECT_TRUE(main->navigated.empty());
      EXPECT_EQ(main->shows, 0);
    }
    EXPECT_EQ(pending().has_value(), !c.spends);
  }
}

TEST_F(SignIn, WithoutAPendingVerifierTheCodeIsDropped) {
  link("quarn-staging://auth?code=abc");
  EXPECT_TRUE(main->navigated.empty());
  EXPECT_EQ(main->shows, 0);
}

// The verifier is taken before the window is looked up, so it is gone even when there is nothing
// to navigate. The fixture's own pointer keeps the removed fake readable.
TEST_F(SignIn, WithoutAMainWindowTheVerifierIsSpentAndNothingShown) {
  platform->remove("main");
  set_pending(kVerifier);
  link("quarn-staging://auth?code=abc");
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(main->navigated.empty());
  EXPECT_EQ(main->shows, 0);
}

// Unlike a failed start, a failed completion has already taken the verifier by the time the URL is
// built.
TEST_F(SignIn, AnUnusableBaseUrlSpendsTheVerifierSilently) {
  set_pending(kVerifier);
  {
    test::ScopedEnv unusable("QUARN_DESKTOP_URL", "not a url");
    link("quarn-staging://auth?code=abc");
  }
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(main->navigated.empty());
  EXPECT_EQ(main->shows, 0);
}

// The payload must be a JSON array in which each element is a string that parses as a URL. One bad
// element drops the good link beside it, whereas a valid URL of another scheme is merely passed
// over.
TEST_F(SignIn, ADeepLinkEventIsTakenWholeOrNotAtAll) {
  set_pending(kVerifier);
  for (const char* dropped : {R"(["quarn-staging://auth?code=a", "no url"])", R"("quarn-staging://auth?code=a")",
                              R"(["quarn-staging://auth?code=a", 7])", "not json", "{}"}) {
    on_deep_link_urls(app, dropped);
    platform->pump();
    EXPECT_TRUE(main->navigated.empty()) << dropped;
  }
  EXPECT_EQ(pending(), kVerifier);
  on_deep_link_urls(app, R"(["https://elsewhere.test/", "quarn-staging://auth?code=a"])");
  platform->pump();
  ASSERT_EQ(main->navigated.size(), 1u);
  EXPECT_EQ(main->navigated[0], session("a", kVerifier));
}

// The desktop's opener, played by the recording fake.
class DesktopOpener : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeOpener opener;
};

// The recorded run holds exactly one argument with "%20" untouched, so nothing split or decoded
// the URL on the way.
TEST_F(DesktopOpener, HandsTheUrlAsOneArgument) {
  ASSERT_TRUE(open_with_desktop("https://x.test/login?callbackUrl=a%20b"));
  const std::vector<std::vector<std::string>> one_run{{"https://x.test/login?callbackUrl=a%20b"}};
  EXPECT_TRUE(test::eventually([&] { return opener.runs() == one_run; })) << opener.runs().size();
}

TEST_F(DesktopOpener, AFailedOpenerIsReportedWithoutTheUrl) {
  opener.exit_with(3);
  // Standard error goes to a file while the opener runs; the line comes from the thread that
  // reaps it.
  auto err_file = dir.path() / "stderr";
  // Flushing before the descriptor is swapped keeps earlier buffered output out of the file.
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  ASSERT_TRUE(open_with_desktop("https://x.test/login?c=secret-verifier"));
  std::string seen;
  // Standard error may be restored only after the whole line has arrived, or the reaping thread
  // would write it to the old destination.
  test::eventually([&] {
    seen = test::read_file(err_file).value_or("");
    return seen.find('\n') != std::string::npos;
  });
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Comparing the full text proves that neither the URL nor the verifier in it is logged.
  EXPECT_EQ(seen, "sign-in: the system opener exited with exit status: 3\n");
  ASSERT_EQ(opener.runs().size(), 1u);
  EXPECT_EQ(opener.runs()[0], std::vector<std::string>{"https://x.test/login?c=secret-verifier"});
}

// A program that cannot be started fails the call itself, whereas a non-zero exit comes after the
// call has succeeded and is only logged.
TEST_F(DesktopOpener, AMissingOpenerIsTheAnswer) {
  opener.remove_from_path();
  auto answer = open_with_desktop("https://x.test/");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to start system opener: No such file or directory");
}

}  // namespace
}  // namespace quarn::commands
