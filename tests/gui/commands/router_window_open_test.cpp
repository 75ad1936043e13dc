// The page bridge script in a real page: which window.open calls become commands, and which
// reach the page's own window.open.
#include <gtest/gtest.h>

#include "commands/web_settings.hpp"
#include "router_fixture.hpp"

namespace quarn::commands {
namespace {

using base::Json;
using gui_test::run_until;
using router_test::eval_value;

// Each window.open call of a test should end in one of these two lists, both in order of arrival,
// so comparing whole lists also catches a call that took the wrong way.
struct Recorded {
  std::vector<Json> commands;  // {"command": name, "args": payload}
  std::vector<std::string> native_opens;
};

// The page's own window.open ends here: the web view is asked for a new view, which we refuse.
WebKitWebView* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* recorded = static_cast<Recorded*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  recorded->native_opens.push_back(uri ? uri : "");
  // A null view makes the page's window.open return null, the same answer a routed call gives, so
  // the return value alone can't tell the two ways apart.
  return nullptr;
}

class WindowOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("/page", "<!doctype html><html><body>page</body></html>");
    platform_ = router_test::make_platform("app.quarn.test.router.open");
    ASSERT_TRUE(platform_);
    bridge::Bridge bridge;
    // Every key is admitted, so what reaches the router depends on the page script alone.
    bridge.set_decide([](std::string_view key, std::string_view, std::string_view) -> base::Result<permissions::Admission> {
      return permissions::Admission{permissions::RouterTarget{std::string(key)}, {}, {}, nullptr};
    });
    bridge.set_trusted_origins({server_.origin()});
    bridge.set_router([this](shell::Invocation& call) {
      // Recorded before the answer is chosen, so a refused call is listed as well. std::get throws
      // if the payload holds anything but JSON.
      recorded_.commands.push_back(Json{{"command", call.command}, {"args", std::get<Json>(call.payload)}});
      // One address is refused to show that a failed command neither changes the null the page
      // gets nor stops the calls after it.
      if (call.command == "open_external" && std::get<Json>(call.payload).value("url", "") == "https://refuse.test/") {
        call.responder.err("scheme not allowed: nope");
      } else {
        call.responder.ok(nullptr);
      }
      return true;
    });
    // Only the main window gets the bridge; "bare" shows the script without it.
    platform_->set_web_view_hook([bridge](WebKitWebView* view, WebKitUserContentManager* manager,
                                          std::shared_ptr<shell::Window> window) mutable {
      if (window->label() == "main") bridge.attach(view, manager, window);
    });
  }

  // Builds a window on the served page and returns it once the page has committed and native opens
  // are being recorded; null, with the failure noted, when it can't be built. The label decides
  // whether the hook in SetUp attaches the bridge.
  std::shared_ptr<shell::Window> open_page(const std::string& label) {
    auto spec = main_window_spec(server_.url("/page"), std::nullopt, nullptr);
    spec.label = label;
    spec.visible = true;
    auto built = platform_->build_window(std::move(spec));
    EXPECT_TRUE(built) << built.error();
    if (!built) return nullptr;
    auto window = *built;
    EXPECT_TRUE(run_until([&] { return window->url() == server_.url("/page"); }, "the page to commit",
                          [&] { return window->url(); }));
    WebKitWebView* view = platform_->web_window(label)->web_view();
    // The tests call window.open from evaluated script, without a user gesture. WebKit would block
    // such popups by default, and on_create would not run.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &recorded_);
    return window;
  }

  gui_test::HttpServer server_;
  std::shared_ptr<shell::GtkPlatform> platform_;
  Recorded recorded_;
};

TEST_F(WindowOpenTest, RoutesAddressesAndPaths) {
  auto window = open_page("main");
  ASSERT_TRUE(window);
  // Every call returns null; the ones the script keeps arrive as commands, in order.
  const std::string calls = R"js([
    window.open("https://a.test/x"),
    window.open("HTTP://A.test/Y"),
    window.open("ssh://git@h.test/r"),
    window.open("VsCode://file/x"),
    window.open("CURSOR://c"),
    window.open(new URL("https://obj.test/p")),
    window.open("/tasks/7", "_blank", "noopener"),
    window.open("/"),
    window.open("https://refuse.test/"),
    window.open("//127.0.0.1:1/protocol-relative"),
    window.open("relative/page"),
    window.open(" https://a.test/space"),
    window.open("mailto:a@b.test"),
    window.open(),
    window.open(null),
    window.open("/sentinel")
  ].map(function (r) { return r === null; }))js";
  EXPECT_EQ(eval_value(*window, calls), Json(std::vector<bool>(16, true)));
  // Commands arrive after the script has returned, so they are waited for. /sentinel is called
  // last and is routed: a call wrongly routed before it takes a place among the first ten, and the
  // comparison below fails.
  ASSERT_TRUE(run_until([&] { return recorded_.commands.size() >= 10; }, "the routed calls",
                        [&] { return Json(recorded_.commands).dump(); }));
  auto external = [](const char* url) { return Json{{"command", "open_external"}, {"args", {{"url", url}}}}; };
  auto child = [](const char* path) { return Json{{"command", "open_child_window"}, {"args", {{"path", path}}}}; };
  EXPECT_EQ(Json(recorded_.commands),
            Json({external("https://a.test/x"), external("HTTP://A.test/Y"), external("ssh://git@h.test/r"),
                  external("VsCode://file/x"), external("CURSOR://c"), external("https://obj.test/p"),
                  child("/tasks/7"), child("/"), external("https://refuse.test/"), child("/sentinel")}));
  // The rest went to the page's own window.open with the arguments as given (null stays null).
  EXPECT_EQ(recorded_.native_opens,
            (std::vector<std::string>{"http://127.0.0.1:1/protocol-relative", server_.url("/relative/page"),
                                      "https://a.test/space", "mailto:a@b.test", "", server_.url("/null")}));
}

// The label "bare" fails the hook's check for "main", so no bridge is attached. Both addresses are
// ones that become commands in the test above, and here they must reach the native open instead.
TEST_F(WindowOpenTest, WithoutTheBridgeEverythingFallsThrough) {
  auto window = open_page("bare");
  ASSERT_TRUE(window);
  EXPECT_EQ(eval_value(*window, "[typeof window.desktopBridge, window.open('https://a.test/x'), window.open('/tasks/7')]"),
            Json({"undefined", nullptr, nullptr}));
  EXPECT_EQ(recorded_.native_opens, (std::vector<std::string>{"https://a.test/x", server_.url("/tasks/7")}));
  EXPECT_TRUE(recorded_.commands.empty());
}

}  // namespace
}  // namespace quarn::commands
