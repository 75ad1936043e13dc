/*
 * Checks the opener facility, which opens a URL only if the scopes of an admission allow it. An
 * admission comes either from the real permission table or is built by hand, and opener_command
 * then takes the call and answers later or leaves it untouched. Accepted URLs reach a fake opener
 * process, whose recorded runs show what was really started. The last tests cover the child watch
 * that reaps the openers, and how the output of the real program is passed on.
 */
#include "commands/opener.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>

#include "base/child_watch.hpp"
#include "base/runtime.hpp"
#include "helpers.hpp"

#include "fakes.hpp"
#include "manifest/capabilities.hpp"
#include "opener_fixture.hpp"
#include "origin/content_origin.hpp"
#include "origin/default_origin.hpp"

namespace quarn::commands {
namespace {

using base::Json;

class OpenerTest : public ::testing::Test {
 protected:
  // The answer of one facility call, or nullopt when the facility does not take it.
  std::optional<shell::Answer> send(const permissions::Admission& admission, shell::Payload payload,
                                    const std::string& command = "plugin:opener|open_url") {
    test::AnswerBox box;
    shell::Invocation call{command, std::move(payload), nullptr, box.responder()};
    // A call that is not taken must keep its responder unanswered, so that the caller can still
    // pass it elsewhere.
    if (!opener_command(call, admission)) {
      EXPECT_FALSE(call.responder.answered());
      return std::nullopt;
    }
    // Waiting here also keeps the box alive until the responder has been used.
    auto answer = box.wait();
    EXPECT_TRUE(answer) << "no answer";
    return answer;
  }
  std::optional<shell::Answer> open(const permissions::Admission& admission, const std::string& url) {
    return send(admission, Json{{"url", url}});
  }

  // Asks the table built from the manifest, so these tests follow the real settings. The table is
  // static and therefore built once and shared by the tests that need it.
  static permissions::Admission admitted(std::string_view window, const std::string& page) {
    static const permissions::PermissionTable table = *manifest::permission_table(origin::default_origin());
    auto admission = permissions::admit(table, "plugin:opener|open_url", window, window, page);
    EXPECT_TRUE(admission) << admission.error();
    return std::move(*admission);
  }

  test::FakeOpener opener_;
};

const shell::Answer kOpened = shell::Answer(nullptr);
// The refusal quotes the serialised URL, so callers pass the form the parser produces.
shell::Answer refused(const std::string& url) { return std::unexpected("url not allowed: " + url); }

// The scopes the table hands over: the web application's own, plus the facility's global one.
TEST_F(OpenerTest, OpensWhatTheTablesScopesAllow) {
  const std::string remote = std::string(origin::default_origin()) + "/desktop";
  const std::string local = std::string(origin::kContentStartUrl);
  // The same URLs must be judged alike for the web application in the main window, for a child
  // window, and for the local start page.
  const std::pair<std::string_view, std::string> callers[] = {
      {"main", remote}, {"child-1a2b", remote}, {"main", local}};
  struct Case {
    const char* url;
    const char* sent;  // nullptr: refused, the text names the serialised URL
    const char* serialised;
  };
  const Case cases[] = {
      {"https://any.test/deep/path?q=1", "https://any.test/deep/path?q=1", nullptr},
      {"http://localhost:3000", "http://localhost:3000/", nullptr},
      {"http://plain.test/x", "http://plain.test/x", nullptr},
      {"mailto:someone@example.test", "mailto:someone@example.test", nullptr},
      {"tel:+15550100", "tel:+15550100", nullptr},
      {"file:///etc/passwd", nullptr, "file:///etc/passwd"},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
      {"ssh://host.test/", nullptr, "ssh://host.test/"},
      {"FTP://host.test/a", nullptr, "ftp://host.test/a"},
  };
  std::vector<std::vector<std::string>> expected_runs;
  for (const auto& [window, page] : callers) {
    auto admission = admitted(window, page);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(window) + " " + page + " " + c.url);
      auto answer = open(admission, c.url);
      ASSERT_TRUE(answer);
      if (c.sent) {
        EXPECT_EQ(*answer, kOpened);
        expected_runs.push_back({c.sent});
      } else {
        EXPECT_EQ(*answer, refused(c.serialised));
      }
    }
  }
  // Five of the nine rows are accepted for each of the three callers, so 15 runs are expected, in
  // call order.
  EXPECT_EQ(opener_.runs(), expected_runs);
}

// Wraps each pattern as {"url": pattern}, the entry form that the checks below show to be
// honoured.
permissions::Scope scope(std::vector<const char*> allow, std::vector<const char*> deny = {}) {
  permissions::Scope s;
  for (const char* u : allow) s.allow.push_back(Json{{"url", u}});
  for (const char* u : deny) s.deny.push_back(Json{{"url", u}});
  return s;
}

// The admission keeps pointers to the scopes, so they must outlive it. The global scope may be
// null.
permissions::Admission open_url_with(std::vector<const permissions::Scope*> command, const permissions::Scope* global) {
  permissions::Admission admission{permissions::FacilityTarget{"opener", "open_url"}, {}, std::move(command), global};
  return admission;
}

TEST_F(OpenerTest, EachScopeCountsAndDenyWins) {
  const auto web = scope({"https://*", "http://localhost:3000", "http://localhost:3000/*"});
  const auto guarded = scope({"https://*"}, {"https://blocked.test/*"});
  // A bare string, a wrong key and a url that is not a string.
  const auto odd = permissions::Scope{{Json("https://*"), Json{{"href", "https://*"}}, Json{{"url", 5}}}, {}};

  auto only_command = open_url_with({&web}, nullptr);
  EXPECT_EQ(*open(only_command, "https://a.test/x/y/z"), kOpened);
  EXPECT_EQ(*open(only_command, "http://localhost:3000/tasks"), kOpened);
  EXPECT_EQ(*open(only_command, "http://localhost:3001/"), refused("http://localhost:3001/"));
  EXPECT_EQ(*open(only_command, "mailto:a@b.test"), refused("mailto:a@b.test"));

  auto denied = open_url_with({&guarded}, nullptr);
  EXPECT_EQ(*open(denied, "https://blocked.test/a"), refused("https://blocked.test/a"));
  EXPECT_EQ(*open(denied, "https://fine.test/a"), kOpened);
  // A deny entry of one scope outweighs an allow entry of another.
  auto mixed = open_url_with({&web}, &guarded);
  EXPECT_EQ(*open(mixed, "https://blocked.test/a"), refused("https://blocked.test/a"));

  // Entries that name no URL glob allow nothing.
  EXPECT_EQ(*open(open_url_with({&odd}, nullptr), "https://a.test/"), refused("https://a.test/"));
  // With no scope at all the answer is a refusal, so access has to be granted explicitly.
  EXPECT_EQ(*open(open_url_with({}, nullptr), "https://a.test/"), refused("https://a.test/"));

  // Of all the calls above, only the three allowed ones started a process.
  EXPECT_EQ(opener_.runs(), (std::vector<std::vector<std::string>>{
                                {"https://a.test/x/y/z"}, {"http://localhost:3000/tasks"}, {"https://fine.test/a"}}));
}

// The first two calls fail before any process starts: one lacks the url key, the other has text
// that does not parse. The last two pass the scope check and fail in the opener, either by its
// exit status or because it cannot be found.
TEST_F(OpenerTest, BadArgumentsAndFailures) {
  const auto web = scope({"https://*"});
  auto admission = open_url_with({&web}, nullptr);
  EXPECT_EQ(*send(admission, Json::object()),
            shell::Answer(std::unexpected("invalid args `url` for command `plugin:opener|open_url`: command "
                                          "plugin:opener|open_url missing required key url")));
  EXPECT_EQ(*open(admission, "no scheme"), shell::Answer(std::unexpected("relative URL without a base")));
  opener_.exit_with(3);
  EXPECT_EQ(*open(admission, "https://a.test/"),
            shell::Answer(std::unexpected("system opener exited with status exit status: 3")));
  opener_.remove_from_path();
  EXPECT_EQ(*open(admission, "https://a.test/"),
            shell::Answer(std::unexpected("failed to start system opener: No such file or directory")));
}

// Each admission misses in one respect: another command of the same facility, the same command
// name in another facility, and a router target instead of a facility. The last two carry a scope
// that would allow the URL, so it is the target that turns them away.
TEST_F(OpenerTest, OtherCommandsAreNotTaken) {
  const auto web = scope({"https://*"});
  permissions::Admission reveal{permissions::FacilityTarget{"opener", "reveal_item_in_dir"}, {}, {}, nullptr};
  EXPECT_FALSE(send(reveal, Json{{"path", "/tmp"}}, "plugin:opener|reveal_item_in_dir").has_value());
  permissions::Admission other{permissions::FacilityTarget{"window", "open_url"}, {}, {&web}, nullptr};
  EXPECT_FALSE(send(other, Json{{"url", "https://a.test/"}}, "plugin:window|open_url").has_value());
  permissions::Admission routed{permissions::RouterTarget{"open_url"}, {}, {&web}, nullptr};
  EXPECT_FALSE(send(routed, Json{{"url", "https://a.test/"}}, "open_url").has_value());
  EXPECT_TRUE(opener_.runs().empty());
}

// Openers that stay running (a browser in the foreground) are reaped by the child watch: none
// holds a thread, so the shell's own lane and the workers keep their pace meanwhile.
TEST_F(OpenerTest, OpenersThatStayRunningHoldNoThread) {
  constexpr std::size_t kOpeners = 40;
  const auto web = scope({"https://*"});
  auto admission = open_url_with({&web}, nullptr);
  opener_.hold();
  // The boxes are allocated one by one, so their addresses stay put while the vector grows and
  // responders are already out.
  std::vector<std::unique_ptr<test::AnswerBox>> boxes;
  for (std::size_t i = 0; i < kOpeners; ++i) {
    boxes.push_back(std::make_unique<test::AnswerBox>());
    shell::Invocation call{"plugin:opener|open_url", Json{{"url", "https://a.test/" + std::to_string(i)}}, nullptr,
                           boxes.back()->responder()};
    ASSERT_TRUE(opener_command(call, admission));
  }
  // All 40 must be running before the counts below mean anything.
  ASSERT_TRUE(test::eventually([&] { return opener_.runs().size() == kOpeners; }));
  EXPECT_EQ(base::watched_children(), kOpeners);
  auto& runtime = base::Runtime::global();
  // One blocked thread per opener would show up here as 40.
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  std::promise<void> refreshed, sent;
  // A timer callback on the general lane and a spawned task must both finish while the openers are
  // still held. If the openers took up those threads, the waits below would not return.
  runtime.run_after(std::chrono::milliseconds(0), [&] { refreshed.set_value(); }, base::Runtime::Lane::General);
  runtime.spawn([&] { sent.set_value(); });
  refreshed.get_future().wait();
  sent.get_future().wait();
  for (auto& box : boxes) EXPECT_EQ(box->count(), 0u) << "answered before its opener ended";

  opener_.release();
  for (auto& box : boxes) EXPECT_EQ(box->wait(), kOpened);
  // The answer may arrive before the watch has dropped its child, so the count is polled.
  EXPECT_TRUE(test::eventually([] { return base::watched_children() == 0; }));
}

// The desktop's own xdg-open prints its argument back in its errors: a line feed and an escape
// in it reach our standard error only escaped, on lines of the opener's.
TEST_F(OpenerTest, WhatTheRealOpenerPrintsReachesStandardErrorEscaped) {
  // Puts the real program back in reach in place of the fake.
  opener_.restore_path();
  // No display and a browser that fails: the opener gives up and says why.
  test::ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr), browser("BROWSER", "false");
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  std::promise<base::Result<base::ExitStatus>> ended;
  testing::internal::CaptureStderr();
  // The line feed would start a line that looks like the shell's own, and the escape sequence
  // would clear a terminal. The callback refers to the local promise, so the test must wait for it
  // before leaving.
  auto started = start_system_opener("/nonexistent/quarn\nshell: FORGED LINE\x1b[2J", base::Stdio::Null,
                                     [&](base::Result<base::ExitStatus> status) { ended.set_value(status); });
  ASSERT_TRUE(started) << started.error();
  auto status = ended.get_future().get();
  // The capture ends only after the watch has let go of the child, so its output is not cut short.
  ASSERT_TRUE(test::eventually([] { return base::watched_children() == 0; }));
  const std::string seen = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  // The doubled backslash looks for the four visible characters "\x1b", while the next check rules
  // out the raw escape byte.
  EXPECT_NE(seen.find("FORGED LINE\\x1b[2J"), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
  std::istringstream lines(seen);
  // With the prefix on each line, the text after the line feed cannot pass for a message of the
  // shell.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("opener: ")) << line;
}

}  // namespace
}  // namespace quarn::commands
