/*
 * Checks two commands: one opens a child window per app path, the other hands an external URL to
 * the system opener. Child windows are labelled by a hash of the path, so a repeated path finds
 * its existing window, and the fake platform records the specs that were built. External URLs are
 * parsed, checked by scheme and by leading dash, and then passed to a fake opener process whose
 * end decides the answer. That answer arrives through a responder, so the tests wait on an
 * AnswerBox.
 */
#include "commands/child_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/web_settings.hpp"
#include "child_window_checks.hpp"
#include "fakes.hpp"
#include "opener_fixture.hpp"

namespace quarn::commands {
namespace {

using base::Json;

// The hash covers the path's bytes as they stand, so "/a" and "/a/" differ and the non-ASCII path
// counts as its UTF-8 bytes. The number is printed as plain hex, which is why "/p520" yields 14
// digits instead of 16.
TEST(ChildWindowLabel, SipHashOfThePathBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "child-cf1d3eb93fcb5a7a"},        {"/a", "child-4d5e0570f59b4e45"},
      {"/a/", "child-69015801f579d69b"},      {"/tasks/7", "child-fc56368524fa512d"},
      {"/a?x=1", "child-9dcdfab846740713"},   {"/\xc3\xa9", "child-e9c3d9ff5e525d4a"},
      {"/p520", "child-7f747becff1245"},  // no leading zeros
  };
  for (auto [path, label] : cases) EXPECT_EQ(child_window_label(path), label) << path;
}

// Holds QUARN_DESKTOP_URL at a value for one test.
class BaseUrl {
 public:
  // A null value removes the variable. The old value is copied into a string first, because setenv
  // may invalidate the pointer getenv returned.
  explicit BaseUrl(const char* value) {
    if (const char* old = std::getenv("QUARN_DESKTOP_URL")) saved_ = old;
    if (value) {
      ::setenv("QUARN_DESKTOP_URL", value, 1);
    } else {
      ::unsetenv("QUARN_DESKTOP_URL");
    }
  }
  // Objects may nest: an inner one puts back the value the outer one had set.
  ~BaseUrl() {
    if (saved_) {
      ::setenv("QUARN_DESKTOP_URL", saved_->c_str(), 1);
    } else {
      ::unsetenv("QUARN_DESKTOP_URL");
    }
  }

 private:
  // Empty when the variable was not set, which the destructor restores by unsetting it.
  std::optional<std::string> saved_;
};

// Each test runs against a fake platform with the base URL fixed. The variable is set after the
// app is built, so it is the value at the time of the call that counts.
class ChildWindowTest : public ::testing::Test {
 protected:
  ChildWindowTest() : platform_(std::make_shared<test::FakePlatform>()), app_(platform_) {}
  std::shared_ptr<test::FakePlatform> platform_;
  shell::App app_;
  BaseUrl base_{"https://app.test/"};
};

TEST_F(ChildWindowTest, BuildsTheWindowOnTheBaseUrlAndPath) {
  // Success is a JSON null, not an empty result.
  EXPECT_EQ(open_child_window(app_, "/"), base::Result<Json>(nullptr));
  ASSERT_EQ(platform_->built.size(), 1u);
  const auto& spec = platform_->built[0];
  EXPECT_EQ(spec.label, "child-cf1d3eb93fcb5a7a");
  EXPECT_EQ(spec.url, "https://app.test/");
  test::expect_child_window_spec(spec);

  // Nothing past the leading "/" is judged, and the URL is the parser's serialisation.
  EXPECT_EQ(open_child_window(app_, "/a/../b\\c?x=1 2#f"), base::Result<Json>(nullptr));
  ASSERT_EQ(platform_->built.size(), 2u);
  // The parser resolves "/a/../b" to "/b", turns the backslash into "/" and the space into "%20".
  EXPECT_EQ(platform_->built[1].url, "https://app.test/b/c?x=1%202#f");
  // The label comes from the path as passed in, not from the serialised URL, so two spellings of
  // one address get two windows.
  EXPECT_EQ(platform_->built[1].label, child_window_label("/a/../b\\c?x=1 2#f"));
}

TEST_F(ChildWindowTest, SamePathOnlyFocusesItsWindow) {
  ASSERT_TRUE(open_child_window(app_, "/tasks/7"));
  // This is the label listed for "/tasks/7" in the hash table above.
  auto& window = platform_->fake("child-fc56368524fa512d");
  window.refuse_focus = true;  // a refused focus still answers null
  EXPECT_EQ(open_child_window(app_, "/tasks/7"), base::Result<Json>(nullptr));
  EXPECT_EQ(platform_->built.size(), 1u);
  EXPECT_EQ(window.focus_requests, 1);
  // The sum is zero only if the existing window was neither navigated, shown nor unminimized.
  EXPECT_EQ(window.navigated.size() + window.shows + window.unminimizes, 0u);

  // Exact bytes make the label: these are three more windows.
  ASSERT_TRUE(open_child_window(app_, "/tasks/7?x=1"));
  ASSERT_TRUE(open_child_window(app_, "/a"));
  ASSERT_TRUE(open_child_window(app_, "/a/"));
  EXPECT_EQ(platform_->built.size(), 4u);
  EXPECT_EQ(platform_->windows().size(), 4u);
}

// A path needs one leading "/" with no second slash behind it: resolved against the base,
// "//evil.test/x" would replace the host. A backslash or a space in front is refused too, since
// the parser would treat them as a slash or strip them.
TEST_F(ChildWindowTest, RefusesPathsThatAreNotAppRelative) {
  for (const char* path : {"", "tasks/7", "//evil.test/x", "https://evil.test/", "\\/x", " /x"}) {
    auto answer = open_child_window(app_, path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "path must be app-relative") << path;
  }
  EXPECT_TRUE(platform_->built.empty());
}

TEST_F(ChildWindowTest, BaseUrlThatIsNotAUrl) {
  BaseUrl broken("not a url");
  auto answer = open_child_window(app_, "/tasks/7");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "relative URL without a base");
  // The path is judged before the base URL, so a bad path gives its own message even while the
  // base is broken.
  auto relative = open_child_window(app_, "//x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "path must be app-relative");
  EXPECT_TRUE(platform_->built.empty());
}

TEST_F(ChildWindowTest, StoredBackgroundColoursWindowAndWebView) {
  test::TempDir dir;
  platform_->data_dir = dir.path();
  // Opened before the file exists, to show that the stored colour is optional and is looked up for
  // each new window.
  ASSERT_TRUE(open_child_window(app_, "/plain"));
  test::write_file(dir.path() / "window-background", "#1e1e1e");
  ASSERT_TRUE(open_child_window(app_, "/dark"));
  ASSERT_EQ(platform_->built.size(), 2u);
  EXPECT_FALSE(platform_->built[0].window_background);
  EXPECT_FALSE(platform_->built[0].webview_background);
  // "#1e1e1e" gives 0x1e for each channel, and the alpha is filled in as 255.
  EXPECT_EQ(platform_->built[1].window_background, (shell::Rgba{0x1e, 0x1e, 0x1e, 255}));
  EXPECT_EQ(platform_->built[1].webview_background, (shell::Rgba{0x1e, 0x1e, 0x1e, 255}));
}

TEST_F(ChildWindowTest, BuildFailureIsTheWindowLayersText) {
  platform_->build_error = "cannot create web view";
  auto answer = open_child_window(app_, "/x");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "cannot create web view");
}

class OpenExternalTest : public ::testing::Test {
 protected:
  OpenExternalTest() : app_(std::make_shared<test::FakePlatform>()) {}

  // Waits until the responder has been used, so the box outlives the call. A missing answer is
  // reported and turned into an error value, which avoids reading an empty optional.
  shell::Answer open(const std::string& url) {
    test::AnswerBox box;
    open_external(app_, url, box.responder());
    auto answer = box.wait();
    EXPECT_TRUE(answer) << "no answer for " << url;
    return answer ? *answer : shell::Answer(std::unexpected("no answer"));
  }

  test::FakeOpener opener_;
  shell::App app_;
};

// Scheme and host are lowercased and spaces become "%20". The "cursor" row shows that ";rm -rf"
// stays part of the one argument, as no shell splits it.
TEST_F(OpenExternalTest, HandsTheSerialisedUrlToTheOpener) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://a.test/p?q=1 2#f", "http://a.test/p?q=1%202#f"},
      {"ssh://git@host.test:2222/repo", "ssh://git@host.test:2222/repo"},
      {"VSCode://file/home/a b", "vscode://file/home/a%20b"},
      {"cursor://open?x=;rm -rf", "cursor://open?x=;rm%20-rf"},
  };
  for (auto [input, sent] : cases) EXPECT_EQ(open(input), shell::Answer(nullptr)) << input;
  auto runs = opener_.runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], std::vector<std::string>{cases[i].second});
}

// The scheme is judged after parsing, so "FILE:" is refused as "file". Text without a scheme fails
// in the parser before that check.
TEST_F(OpenExternalTest, RefusedAddressesStartNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b.test", "scheme not allowed: mailto"},
      {"FILE:///etc/passwd", "scheme not allowed: file"},
      {"javascript:alert(1)", "scheme not allowed: javascript"},
      {"tel:123", "scheme not allowed: tel"},
      {"example.com/page", "relative URL without a base"},
      {"", "relative URL without a base"},
  };
  for (auto [input, error] : cases) EXPECT_EQ(open(input), shell::Answer(std::unexpected(error))) << input;
  EXPECT_TRUE(opener_.runs().empty());
}

// A program given such an address could read the host or path as one of its options. The check
// looks at the host after any user name, so "git@-host.test" is refused. "vscode:-x" has an opaque
// path that starts with the dash, while the path of "ssh:/-x" starts with "/" and passes.
TEST_F(OpenExternalTest, AHostOrOpaquePathThatReadsAsAnOptionStartsNothing) {
  const std::string refused = "host or path may not begin with \"-\"";
  struct Case {
    const char* input;
    const char* sent;  // nullptr: refused
  };
  const Case cases[] = {
      {"ssh://-oProxyCommand=touch%20/tmp/owned/x", nullptr},
      {"ssh:--option", nullptr},
      {"vscode:-x", nullptr},
      {"cursor://--x", nullptr},
      {"SSH://-host.test/repo", nullptr},
      {"ssh://git@-host.test/repo", nullptr},
      {"https://-a.test/", nullptr},
      {"http://-/", nullptr},
      // A dash anywhere else is an ordinary character.
      {"ssh://git@host-a.test/-repo", "ssh://git@host-a.test/-repo"},
      {"vscode://file/-x", "vscode://file/-x"},
      {"cursor:x-y", "cursor:x-y"},
      {"ssh:/-x", "ssh:/-x"},
      {"https://a.test/-?-#-", "https://a.test/-?-#-"},
  };
  std::vector<std::vector<std::string>> expected_runs;
  for (const auto& c : cases) {
    if (c.sent) {
      EXPECT_EQ(open(c.input), shell::Answer(nullptr)) << c.input;
      expected_runs.push_back({c.sent});
    } else {
      EXPECT_EQ(open(c.input), shell::Answer(std::unexpected(refused))) << c.input;
    }
  }
  // Equality also proves that the refused rows started no process and that the accepted ones ran
  // in order.
  EXPECT_EQ(opener_.runs(), expected_runs);
}

// Covers the three ways to fail: a non-zero exit, death by a signal, and a program that cannot be
// found. The first two are known only once the child has ended.
TEST_F(OpenExternalTest, OpenerFailures) {
  opener_.exit_with(4);
  EXPECT_EQ(open("https://a.test/"), shell::Answer(std::unexpected("system opener exited with status exit status: 4")));
  opener_.die_by("KILL");
  EXPECT_EQ(open("https://a.test/"),
            shell::Answer(std::unexpected("system opener exited with status signal: 9 (SIGKILL)")));
  opener_.remove_from_path();
  EXPECT_EQ(open("https://a.test/"),
            shell::Answer(std::unexpected("failed to start system opener: No such file or directory")));
}

TEST_F(OpenExternalTest, AnswersWhenTheOpenerEndsWithoutHoldingTheCaller) {
  opener_.hold();
  test::AnswerBox box;
  open_external(app_, "https://a.test/x", box.responder());
  // The call has returned while the opener is still running.
  EXPECT_EQ(box.count(), 0u);
  // Only now can the child exit, and its exit is what triggers the answer.
  opener_.release();
  auto answer = box.wait();
  ASSERT_TRUE(answer) << "no answer after the opener was released";
  EXPECT_EQ(*answer, shell::Answer(nullptr));
  EXPECT_EQ(opener_.runs(), (std::vector<std::vector<std::string>>{{"https://a.test/x"}}));
}

}  // namespace
}  // namespace quarn::commands
