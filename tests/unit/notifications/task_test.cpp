// Task paths, their target URLs, the navigation script, the foreground test, opening a task and
// the notification links, against windows whose answers each case sets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/commands.hpp"
#include "notifications/task.hpp"
#include "probe_platform.hpp"

namespace quarn::notifications {
namespace {

using test::ProbePlatform;
using test::ProbeWindow;

// Asked as the send command asks it, from a worker, while the test's thread runs the UI jobs it
// waits for.
bool foreground_from_worker(const shell::App& app, const base::Url& target) {
  // Without launch::async the standard library may defer the task to get(), which would run it on
  // this very thread while nobody serves the UI jobs it waits for. The references stay valid
  // because get() waits for the task before the function returns.
  auto answer = std::async(std::launch::async, [&] { return task_is_foreground(app, target); });
  EXPECT_TRUE(test::arrives(answer)) << "no answer from the UI thread";
  return answer.get();
}

TEST(TaskPath, OnlyTheHomeAndTaskShapesOfPlainPiecesPass) {
  // A valid path has either two pieces ending in "home" or three with "tasks" in the middle, so
  // "/ws/tasks/home" passes as a task named home. The last case gives its length, 9, explicitly:
  // without it the string would end at the NUL and test "/ws" instead.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ws/home", true},
      {"/Ws-1_z/tasks/T_9-a", true},
      {"/tasks/home", true},   // a workspace may be called "tasks"
      {"/ws/tasks/home", true},
      {"", false},
      {"/", false},
      {"ws/home", false},      // no leading "/"
      {"/ws/home/", false},
      {"/ws/tasks/t/", false},
      {"//home", false},       // empty workspace
      {"/ws/tasks/", false},   // empty task
      {"/ws/tasks", false},
      {"/ws", false},
      {"/ws/HOME", false},
      {"/ws/Tasks/t", false},
      {"/w s/home", false},
      {"/w%20s/home", false},
      {"/ws/home?x=1", false},
      {"/ws/tasks/t#f", false},
      {"/w.s/home", false},
      {"/w\xc3\xbc/home", false},
      {"/ws/tasks/t\xc3\xbc", false},
      {"/a/tasks/b/c", false},
      {"/a/b/tasks/c", false},
      {std::string("/ws\0/home", 9), false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(is_task_path(path), valid) << '"' << path << '"';
}

TEST(TaskTarget, ThePathReplacesTheBasePathQueryAndFragment) {
  struct Case {
    std::string base, path, target;
  };
  const std::vector<Case> cases = {
      {"https://app.test:8443/base/path?q=1#frag", "/ws/home", "https://app.test:8443/ws/home"},
      {"https://app.test:8443/base/path?q=1#frag", "/ws/tasks/t1", "https://app.test:8443/ws/tasks/t1"},
      {"http://localhost", "/ws/tasks/t1", "http://localhost/ws/tasks/t1"},
      {"https://APP.test:443", "/ws/home", "https://app.test/ws/home"},
  };
  for (const auto& c : cases) {
    auto target = task_target(c.base, c.path);
    ASSERT_TRUE(target) << c.base << " + " << c.path << ": " << target.error();
    EXPECT_EQ(target->href(), c.target);
    // Taking the route back out of the target gives the path that went in, since a target has no
    // query of its own.
    EXPECT_EQ(route_of(*target), c.path);
  }
}

TEST(TaskTarget, ThePathIsJudgedBeforeTheBaseAndEachFailureKeepsItsText) {
  // Both arguments are bad here, and the path's error is the one reported.
  EXPECT_EQ(task_target("not a url", "/ws/home/").error(), "invalid notification task path");
  EXPECT_EQ(task_target("https://app.test", "").error(), "invalid notification task path");
  // The expected text is taken from the parser itself, so the test checks that the error is passed
  // on unchanged and does not depend on its wording.
  auto parser = base::Url::parse("not a url");
  ASSERT_FALSE(parser);
  EXPECT_EQ(task_target("not a url", "/ws/home").error(), parser.error());
}

TEST(Route, CarriesTheQueryWhenTheUrlHasOne) {
  EXPECT_EQ(route_of(*base::Url::parse("https://app.test/a/b?x=1&y")), "/a/b?x=1&y");
  // An empty query still counts as a query and keeps its "?", whereas a fragment is dropped.
  EXPECT_EQ(route_of(*base::Url::parse("https://app.test/a?")), "/a?");
  EXPECT_EQ(route_of(*base::Url::parse("https://app.test/a#f")), "/a");
}

TEST(NavigationScript, WritesTheRouteAsAJsonStringEscapingOnlyWhatJsonRequires) {
  // The script prefers the page's own routing function and falls back to a full load where the
  // page has not defined one. The text is compared literally, so any change to the script has to
  // be repeated here.
  const std::string head = "(window.__quarnNavigate || function (p) { location.assign(p); })(";
  // In the control character case the literal is split before "d" because a hex escape takes in
  // every hex digit after it: "\x01d" would be one character, not two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ws/tasks/t1", R"("/ws/tasks/t1")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/a\nb\tc\x01" "d", R"("/a\nb\tc\u0001d")"},
      // Slashes, angle brackets, DEL and non-ASCII stay as they are.
      {"/</script>\x7f\xc3\xbc\xe2\x80\xa8", "\"/</script>\x7f\xc3\xbc\xe2\x80\xa8\""},
  };
  for (const auto& [route, json] : cases) EXPECT_EQ(navigation_script(route), head + json + ")");
}

const base::Url kTarget = *base::Url::parse("https://app.test/ws/tasks/t1");

// Each case sets one window's state; only focused, visible, unminimized windows on the target's
// page (same origin, same path up to trailing slashes) count.
TEST(TaskIsForeground, OnlyAFocusedShownWindowOnTheTargetPageCounts) {
  // The defaults describe a window that is in front, and each row changes just what its name says,
  // so a failing row points to one condition. Rows expected not to count must set in_front to
  // false themselves.
  struct Case {
    const char* name;
    std::string label = "main";
    std::string url = "https://app.test/ws/tasks/t1";
    base::Result<bool> focused = true, visible = true, minimized = false;
    std::string target = "https://app.test/ws/tasks/t1";
    bool in_front = true;
  };
  // Stands for a window that cannot answer; a failed question counts as "not in front", so the
  // user still gets the notification.
  const auto no = base::fail("no answer");
  // Paths are compared whole once trailing slashes are gone: "/ws/tasks/t1//" equals
  // "/ws/tasks/t1", but "/ws/tasks/t10" does not. The last two rows go together: a matching home
  // page is not counted, except where the workspace is itself called tasks.
  const std::vector<Case> cases = {
      {.name = "the page itself"},
      {.name = "trailing slashes", .url = "https://app.test/ws/tasks/t1//"},
      {.name = "a query and a fragment", .url = "https://app.test/ws/tasks/t1/?tab=log#end"},
      {.name = "a child window", .label = "child-1a2b"},
      {.name = "a default port written out", .url = "https://app.test:443/ws/tasks/t1"},
      {.name = "another port", .url = "https://app.test:8443/ws/tasks/t1", .in_front = false},
      {.name = "another scheme", .url = "http://app.test/ws/tasks/t1", .in_front = false},
      {.name = "a longer path", .url = "https://app.test/ws/tasks/t10", .in_front = false},
      {.name = "a path below", .url = "https://app.test/ws/tasks/t1/x", .in_front = false},
      {.name = "letter case", .url = "https://app.test/WS/tasks/t1", .in_front = false},
      {.name = "unfocused", .focused = false, .in_front = false},
      {.name = "the focus question fails", .focused = no, .in_front = false},
      {.name = "hidden", .visible = false, .in_front = false},
      {.name = "the visibility question fails", .visible = no, .in_front = false},
      {.name = "minimized", .minimized = true, .in_front = false},
      {.name = "the minimized question fails", .minimized = no, .in_front = false},
      {.name = "no URL yet", .url = "", .in_front = false},
      {.name = "a home page", .url = "https://app.test/ws/home", .target = "https://app.test/ws/home",
       .in_front = false},
      {.name = "a home page of a workspace named tasks", .url = "https://app.test/tasks/home",
       .target = "https://app.test/tasks/home"},
  };
  for (const auto& c : cases) {
    // A new platform for each row leaves exactly one window to judge.
    auto platform = std::make_shared<ProbePlatform>();
    auto window = platform->add(c.label, c.url);
    window->focus_answer = c.focused;
    window->visible_answer = c.visible;
    window->minimized_answer = c.minimized;
    shell::App app(platform);
    EXPECT_EQ(foreground_from_worker(app, *base::Url::parse(c.target)), c.in_front) << c.name;
  }
}

TEST(TaskIsForeground, AnyOneWindowInFrontIsEnough) {
  auto platform = std::make_shared<ProbePlatform>();
  // This window is on the target page but unfocused, and the next one is focused but on another
  // page. Together they meet every condition, yet the answer must be no, because a single window
  // has to meet them all.
  platform->add("main", "https://app.test/ws/tasks/t1")->focus_answer = false;
  platform->add("child-1", "https://app.test/other/home");
  shell::App app(platform);
  EXPECT_FALSE(foreground_from_worker(app, kTarget));
  platform->add("child-2", "https://app.test/ws/tasks/t1");
  EXPECT_TRUE(foreground_from_worker(app, kTarget));
}

TEST(NavigateInApp, RoutesInsideAPageOfTheSameOriginAndLoadsOtherwise) {
  struct Case {
    std::string url;
    bool in_page;
  };
  // The decision rests on the origin: 443 is the default https port and so the same origin, while
  // 8443 is another. A blank page and a window without a URL have no origin to share, so they load
  // the target.
  const std::vector<Case> cases = {
      {"https://app.test/desktop", true},
      {"https://app.test:443/ws/home?x#y", true},
      {"https://signin.other.test/login", false},
      {"https://app.test:8443/desktop", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ProbeWindow window("main", c.url);
    ASSERT_TRUE(navigate_in_app(window, kTarget)) << c.url;
    // Exactly one of the two ways may be used, so each branch also checks that the other list
    // stayed empty. The script gets the route alone, the load gets the full address.
    if (c.in_page) {
      EXPECT_EQ(window.scripts, std::vector<std::string>{navigation_script("/ws/tasks/t1")}) << c.url;
      EXPECT_TRUE(window.navigated.empty()) << c.url;
    } else {
      EXPECT_TRUE(window.scripts.empty()) << c.url;
      EXPECT_EQ(window.navigated, std::vector<std::string>{kTarget.href()}) << c.url;
    }
  }
}

TEST(NavigateInApp, AFailedRequestIsTheResultButWhatThePageDoesIsNot) {
  ProbeWindow refused("main", "https://app.test/desktop");
  // With this set, the probe's eval() gives its error before it returns, so the failure can still
  // become the result of navigate_in_app().
  refused.eval_error = "web view gone";
  EXPECT_EQ(navigate_in_app(refused, kTarget).error(), "web view gone");

  ProbeWindow elsewhere("main", "https://other.test/");
  elsewhere.navigate_error = "cannot load";
  EXPECT_EQ(navigate_in_app(elsewhere, kTarget).error(), "cannot load");

  // Without an eval error the probe stores the callback and does not call it, so navigate_in_app()
  // must return success while the script's outcome is still open.
  ProbeWindow throwing("main", "https://app.test/desktop");
  EXPECT_TRUE(navigate_in_app(throwing, kTarget));
  // Stops the test here if no callback was stored, since the next line indexes into the list.
  ASSERT_EQ(throwing.later.size(), 1u);
  throwing.later[0](base::fail("ReferenceError: router is not defined"));  // after the request: ignored
}

// One fixture used under two aliases, so the link tests and the open tests share their set-up but
// are reported as separate suites.
class WithBaseUrl : public ::testing::Test {
 protected:
  // The base ends in "/" here, yet the expected targets have no doubled slash, because the path
  // replaces that of the base.
  void SetUp() override { setenv("QUARN_DESKTOP_URL", "https://app.test/", 1); }
  void TearDown() override { unsetenv("QUARN_DESKTOP_URL"); }
};

using NotificationLink = WithBaseUrl;

TEST_F(NotificationLink, OpensTheFirstPathOrShowsTheWindowAndIsAlwaysHandled) {
  // "handled" is the return value, while "route" and "shown" are what the window sees. No route
  // with shown true means that the window is merely brought up; with shown false, nothing happens
  // to it.
  struct Case {
    std::string link;
    bool handled;
    std::optional<std::string> route;  // what the page is asked to route to
    bool shown;
  };
  // The first "path" parameter wins, and the name must match in full, so "paths" counts as no path
  // at all. A missing path shows the window, but an empty "path=" is an invalid path and leaves it
  // alone.
  const std::vector<Case> cases = {
      {"quarn-staging://notification?path=/ws/tasks/t1", true, "/ws/tasks/t1", true},
      {"quarn-staging://notification?path=%2Fws%2Ftasks%2Ft1", true, "/ws/tasks/t1", true},
      {"quarn-staging://notification?x=1&path=/ws/home&path=/other/home", true, "/ws/home", true},
      {"quarn-staging://notification/ignored?path=/ws/home#ignored", true, "/ws/home", true},
      {"quarn-staging://notification", true, std::nullopt, true},
      {"quarn-staging://notification?paths=/ws/home", true, std::nullopt, true},
      // Invalid paths: handled, and nothing visible happens.
      {"quarn-staging://notification?path=/ws/home/", true, std::nullopt, false},
      {"quarn-staging://notification?path=%2Fw+s%2Fhome", true, std::nullopt, false},
      {"quarn-staging://notification?path=", true, std::nullopt, false},
      // Not ours.
      {"quarn-staging://auth?code=abc&path=/ws/home", false, std::nullopt, false},
      {"quarn-staging://NOTIFICATION?path=/ws/home", false, std::nullopt, false},
      {"quarn-staging:notification?path=/ws/home", false, std::nullopt, false},
      {"other-scheme://notification?path=/ws/home", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Scripts and shows add up over a window's life, so each link gets a fresh one.
    auto platform = std::make_shared<ProbePlatform>();
    auto main = platform->add("main", "https://app.test/desktop");
    shell::App app(platform);
    auto url = base::Url::parse(c.link);
    ASSERT_TRUE(url) << c.link;
    EXPECT_EQ(handle_deep_link(app, *url), c.handled) << c.link;
    // The return value is there before any UI work has run; the effects on the window are checked
    // after the pump has run the posted jobs.
    platform->pump();
    std::vector<std::string> scripts;
    // For a row without a route the list stays empty, so the comparison below also proves that no
    // script was run.
    if (c.route) scripts.push_back(navigation_script(*c.route));
    EXPECT_EQ(main->scripts, scripts) << c.link;
    EXPECT_TRUE(main->navigated.empty()) << c.link;
    EXPECT_EQ(main->shows, c.shown ? 1 : 0) << c.link;
  }
}

using OpenTask = WithBaseUrl;

TEST_F(OpenTask, LoadsTheTargetWhenTheMainWindowIsElsewhereAndShowsItEvenWhenNavigationFails) {
  auto platform = std::make_shared<ProbePlatform>();
  auto main = platform->add("main", "https://signin.other.test/login");
  shell::App app(platform);
  open_task(app, "/ws/tasks/t1");
  // open_task() merely posts its work, so nothing may have changed before the pump.
  EXPECT_EQ(main->shows, 0) << "shown before the UI loop ran";
  platform->pump();
  EXPECT_EQ(main->navigated, std::vector<std::string>{"https://app.test/ws/tasks/t1"});
  EXPECT_EQ(main->shows, 1);

  // Added under the label "main" again, so that the second open reaches this window and not the
  // first.
  auto refusing = platform->add("main", "https://signin.other.test/login");
  refusing->navigate_error = "load refused";
  // The capture starts after the first, successful open, so the exact comparison below covers the
  // output of the failing one alone.
  testing::internal::CaptureStderr();
  open_task(app, "/ws/tasks/t1");
  platform->pump();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to open notification task: load refused\n");
  // A failed load is reported but does not stop the window from being shown.
  EXPECT_EQ(refusing->shows, 1);
}

TEST_F(OpenTask, DoesNothingWithoutAMainWindowOrWithAnUnusableBase) {
  auto platform = std::make_shared<ProbePlatform>();
  // The child is on the right origin and could show the task, which makes the missing main window
  // the one reason for nothing to happen.
  auto child = platform->add("child-1", "https://app.test/desktop");
  shell::App app(platform);
  open_task(app, "/ws/tasks/t1");
  platform->pump();
  EXPECT_TRUE(child->scripts.empty());
  EXPECT_EQ(child->shows, 0);

  // Now a suitable main window exists, so the unusable base URL set next is the only obstacle
  // left. TearDown removes that value again.
  auto main = platform->add("main", "https://app.test/desktop");
  setenv("QUARN_DESKTOP_URL", "no base", 1);
  testing::internal::CaptureStderr();
  open_task(app, "/ws/tasks/t1");
  platform->pump();
  // An unusable base ends the open silently, unlike a refused load, which prints a line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(main->scripts.empty());
  EXPECT_EQ(main->shows, 0);
}

}  // namespace
}  // namespace quarn::notifications
