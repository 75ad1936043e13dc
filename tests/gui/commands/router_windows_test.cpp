// Child windows and external links end to end: page script, the page bridge, the permission
// table, the router and the window layer, with a fake desktop opener.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/auth_state.hpp"
#include "commands/child_windows.hpp"
#include "commands/opener.hpp"
#include "commands/router.hpp"
#include "commands/web_settings.hpp"
#include "helpers.hpp"
#include "origin/default_origin.hpp"
#include "router_fixture.hpp"
#include "updates/update_state.hpp"

// Must stand before the include below for that header to see it. The path is made by joining
// adjacent literals, so QUARN_SOURCE_DIR has to expand to a quoted string.
#define QUARN_FIXTURES_DIR QUARN_SOURCE_DIR "/tests/fixtures"
#include "opener_fixture.hpp"

namespace quarn::commands {
namespace {

using base::Json;
using gui_test::run_until;
using router_test::eval_value;
using router_test::invoke_command;
using router_test::invoke_in_page;
using router_test::ok;
using router_test::rejected;

// Each test starts with one committed main window on /desktop, so the window counts in the tests
// include it: 1 means no child was opened, 2 means exactly one.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/desktop", "/tasks/7", "/a", "/elsewhere"}) {
      server_.serve(path, std::string("<!doctype html><html><body>") + path + "</body></html>");
    }
    url_.emplace("QUARN_DESKTOP_URL", (server_.origin() + "/").c_str());
    platform_ = router_test::make_platform("app.quarn.test.router.windows");
    ASSERT_TRUE(platform_);
    app_ = std::make_unique<shell::App>(platform_);
    app_->manage(std::make_shared<AuthState>());
    app_->manage(std::make_shared<updates::DesktopUpdateState>());

    bridge::Bridge bridge;
    // The real table, judging the loopback pages as pages of the web application's origin.
    bridge.set_decide([](std::string_view key, std::string_view label, std::string_view) {
      // Whatever page calls, the address judged is the built-in origin plus /desktop, so a child
      // on /tasks/7 gets the same verdicts as the main window. The label fills both label
      // parameters.
      return permissions::admit(router_test::product_table(), key, label, label,
                               std::string(origin::default_origin()) + "/desktop");
    });
    bridge.set_trusted_origins({server_.origin()});
    bridge.set_router([app = *app_](shell::Invocation& call) { return dispatch_command(app, call); });
    bridge.set_facilities(opener_command);
    router_test::attach_bridge(*platform_, bridge);

    auto spec = main_window_spec(server_.url("/desktop"), std::nullopt, nullptr);
    spec.visible = true;
    auto built = platform_->build_window(std::move(spec));
    ASSERT_TRUE(built) << built.error();
    main_ = *built;
    // The tests evaluate scripts in this page straight away, so SetUp ends only when its address
    // has committed.
    ASSERT_TRUE(committed(*main_, server_.url("/desktop")));
  }
  // Empty until SetUp, because the value needs server_, which is declared later and so is
  // constructed after this member.
  std::optional<test::ScopedEnv> url_;

  testing::AssertionResult committed(shell::Window& window, const std::string& url) {
    return run_until([&] { return window.url() == url; }, "a commit of " + url, [&] { return window.url(); });
  }

  // Child windows appear some time after the page's call, so this polls by label. On a timeout it
  // records a failure listing the labels that do exist and returns null, which callers must check
  // before using the window.
  std::shared_ptr<shell::Window> wait_for_window(const std::string& label) {
    std::shared_ptr<shell::Window> found;
    EXPECT_TRUE(run_until([&] { return (found = platform_->window(label)) != nullptr; }, "window " + label, [&] {
      std::string labels;
      for (auto& w : platform_->windows()) labels += w->label() + " ";
      return labels;
    }));
    return found;
  }

  gui_test::HttpServer server_;
  std::shared_ptr<shell::GtkPlatform> platform_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<shell::Window> main_;
};

TEST_F(WindowsTest, ChildWindowFromWindowOpen) {
  // The page gets null although a window does open: it never holds a handle to the child.
  EXPECT_EQ(eval_value(*main_, "window.open('/tasks/7')"), Json(nullptr));
  // The label is the same for /tasks/7 in the next test too, so it can be written out here and
  // used to find the window again.
  auto child = wait_for_window("child-fc56368524fa512d");
  ASSERT_TRUE(child);
  ASSERT_TRUE(committed(*child, server_.url("/tasks/7")));

  auto web = platform_->web_window(child->label());
  ASSERT_TRUE(web);
  EXPECT_STREQ(gtk_window_get_title(web->gtk_window()), "Quarn Staging");
  auto size = child->inner_size();
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 1180);
  EXPECT_EQ(size->height, 780);
  EXPECT_EQ(child->is_visible(), base::Result<bool>(true));
  EXPECT_EQ(eval_value(*child, "navigator.userAgent"), Json(std::string(desktop_user_agent())));
  auto requests = server_.requests_for("/tasks/7");
  ASSERT_FALSE(requests.empty());
  // The agent is checked twice, as scripts see it and as the server received it, since a page
  // could show one and send another. The last request is the one compared.
  EXPECT_EQ(requests.back().headers["user-agent"], std::string(desktop_user_agent()));
  // The child carries the same page script, so its own links route the same way.
  EXPECT_EQ(eval_value(*child, "String(window.open).indexOf('open_child_window') >= 0"), Json(true));
  EXPECT_EQ(eval_value(*child, "window.open('/a')"), Json(nullptr));
  auto second = wait_for_window("child-4d5e0570f59b4e45");
  ASSERT_TRUE(second);
  EXPECT_TRUE(committed(*second, server_.url("/a")));
}

TEST_F(WindowsTest, SamePathTwiceKeepsOneWindowWhereItIs) {
  EXPECT_EQ(invoke_command(*main_, "open_child_window", {{"path", "/tasks/7"}}), ok(nullptr));
  auto child = wait_for_window("child-fc56368524fa512d");
  ASSERT_TRUE(child);
  ASSERT_TRUE(committed(*child, server_.url("/tasks/7")));
  // Moves the child off its first page, so that a second open that navigated it again would show
  // in its address.
  ASSERT_TRUE(child->navigate(server_.url("/elsewhere")));
  ASSERT_TRUE(committed(*child, server_.url("/elsewhere")));

  EXPECT_EQ(invoke_command(*main_, "open_child_window", {{"path", "/tasks/7"}}), ok(nullptr));
  EXPECT_EQ(platform_->windows().size(), 2u);
  EXPECT_EQ(child->url(), server_.url("/elsewhere"));
  // A single request proves that the second call loaded nothing, neither in the old window nor in
  // a new one.
  EXPECT_EQ(server_.requests_for("/tasks/7").size(), 1u);

  // It starts with a slash like an app path, but a browser reads // as the start of another host,
  // so it has to be refused.
  EXPECT_EQ(invoke_command(*main_, "open_child_window", {{"path", "//evil.test/x"}}),
            rejected("path must be app-relative"));
  EXPECT_EQ(invoke_command(*main_, "open_child_window", {{"path", 5}}),
            rejected("invalid args `path` for command `open_child_window`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(platform_->windows().size(), 2u);
}

TEST_F(WindowsTest, ExternalLinksGoToTheDesktopOpener) {
  test::FakeOpener opener;
  EXPECT_EQ(eval_value(*main_, "window.open('HTTPS://Example.TEST')"), Json(nullptr));
  // window.open gives no promise to wait on, so the run is polled for. The invoke_command calls
  // below return only once settled.
  ASSERT_TRUE(run_until([&] { return !opener.runs().empty(); }, "the opener to run"));
  EXPECT_EQ(invoke_command(*main_, "open_external", {{"url", "vscode://file/a b"}}), ok(nullptr));
  EXPECT_EQ(invoke_command(*main_, "open_external", {{"url", "file:///etc/passwd"}}),
            rejected("scheme not allowed: file"));
  // From here the opener fails with status 4: the address still reaches it, but the page must get
  // an error instead of success.
  opener.exit_with(4);
  EXPECT_EQ(invoke_command(*main_, "open_external", {{"url", "https://a.test/"}}),
            rejected("system opener exited with status exit status: 4"));
  EXPECT_EQ(opener.runs(), (std::vector<std::vector<std::string>>{
                               {"https://example.test/"}, {"vscode://file/a%20b"}, {"https://a.test/"}}));
  // Nothing of it opened a window of ours.
  EXPECT_EQ(platform_->windows().size(), 1u);
}

TEST_F(WindowsTest, LinkClicksGoThroughTheOpenerScopes) {
  test::FakeOpener opener;
  ASSERT_TRUE(eval_value(*main_,
                         "document.body.innerHTML = '<a id=\"mail\" target=\"_blank\" href=\"mailto:a@b.test\">m</a>';"
                         " true") == Json(true));
  // A scripted click returns before the link is handled, hence the wait for the opener's first
  // run.
  EXPECT_EQ(eval_value(*main_, "document.getElementById('mail').click(); true"), Json(true));
  ASSERT_TRUE(run_until([&] { return !opener.runs().empty(); }, "the opener to run"));
  EXPECT_EQ(invoke_in_page(*main_, "window.desktopBridge.opener.openUrl('https://a.test/deep/path')"), ok(nullptr));
  // The same address is refused by open_external with "scheme not allowed: file"; here the text
  // names the whole address, so the two ways out can be told apart by their errors.
  EXPECT_EQ(invoke_in_page(*main_, "window.desktopBridge.opener.openUrl('file:///etc/passwd')"),
            rejected("url not allowed: file:///etc/passwd"));
  // Two entries for three attempts: the refused file address never reached the opener.
  EXPECT_EQ(opener.runs(), (std::vector<std::vector<std::string>>{{"mailto:a@b.test"}, {"https://a.test/deep/path"}}));
}

}  // namespace
}  // namespace quarn::commands
