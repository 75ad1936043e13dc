// Calls are judged by the document that made them: while a navigation is still provisional the
// page that is showing keeps its own rights, neither more nor fewer; the shell's error page has
// none. Real windows from the
// window builder, the real table and a router that answers every name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "manifest/capabilities.hpp"
#include "permissions/check.hpp"
#include "permissions/table.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn::bridge {
namespace {

using gui_test::eval_json;
using gui_test::eval_until;
using gui_test::run_until;

// Checks which document a bridge call is charged to while a window moves from one page to another.
// SetUp builds a permission table for the server's own origin, gives the bridge its decision and
// trusted origins from it, and installs a hook that attaches the bridge to the web views the
// platform builds. Each test opens a first page, parks a later navigation at the server with
// start_held_navigation, asks call() what the showing page may do, then releases the path and asks
// again after the commit. The hook has to be in place before open() builds a window.
class BridgeNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("/page", "<!doctype html><p>page</p>");
    server_.serve("/slow", "<!doctype html><p>slow</p>");
    auto made = shell::GtkPlatform::create({"app.quarn.test.bridge-navigation", "<html></html>"});
    ASSERT_TRUE(made) << made.error();
    platform_ = *made;
    platform_->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
    auto table = manifest::permission_table(server_.origin());
    ASSERT_TRUE(table) << table.error();
    // The decision callback outlives SetUp, so it shares ownership of the table instead of
    // referring to a local.
    auto shared = std::make_shared<const permissions::PermissionTable>(std::move(*table));
    bridge_.set_decide([shared](std::string_view key, std::string_view label, std::string_view url) {
      return permissions::admit(*shared, key, label, label, url);
    });
    // Taken from the same table the decision reads, so the documents that get a key and the
    // documents the table can admit agree.
    bridge_.set_trusted_origins(permissions::granted_origins(*shared));
    // Echoing the window's URL makes an "ok" answer also show which document the window reported
    // when the call was routed.
    bridge_.set_router([](shell::Invocation& call) {
      call.responder.ok(call.window->url());
      return true;
    });
    // The hook holds its own copy of bridge_, made after the decision, origins and router were
    // set; mutable leaves that copy non-const inside the lambda.
    platform_->set_web_view_hook([bridge = bridge_](WebKitWebView* view, WebKitUserContentManager* manager,
                                                    std::shared_ptr<shell::Window> window) mutable {
      bridge.attach(view, manager, std::move(window));
    });
  }

  // Same server and port under the name localhost: a different host makes a different origin, and
  // the table is built without it. The path needs its leading slash.
  std::string other(const std::string& path) const { return "http://localhost:" + std::to_string(server_.port()) + path; }

  std::shared_ptr<shell::WebWindow> open(const std::string& url) {
    auto built = platform_->build_window({.label = "main", .url = url, .title = "nav", .inner_size = std::nullopt,
                                          .min_inner_size = std::nullopt, .visible = true, .user_agent = std::nullopt,
                                          .init_scripts = {}, .on_page_load = nullptr, .window_background = std::nullopt,
                                          .webview_background = std::nullopt});
    EXPECT_TRUE(built) << built.error();
    auto window = platform_->web_window("main");
    // Waits for the commit, not for the end of the load, and compares exact text, so url must be
    // spelled as the window will report it.
    EXPECT_TRUE(run_until([&] { return window->url() == url; }, "the first page to commit"));
    return window;
  }

  // Starts a native navigation (as the shell's own code makes) to target and holds it at the
  // server, so it stays provisional.
  void start_held_navigation(shell::WebWindow& window, const std::string& target, const std::string& path) {
    // The hold must come before the navigation, or the server could answer at once and the page
    // would commit.
    server_.hold(path);
    ASSERT_TRUE(window.navigate(target));
    ASSERT_TRUE(run_until([&] { return !server_.requests_for(path).empty(); }, "the held request"));
    // The view already names the target; the bridge must not.
    ASSERT_EQ(std::string(webkit_web_view_get_uri(window.web_view())), target);
  }

  // The answer or refusal of one call from the page that is showing now.
  std::string call(shell::WebWindow& window) {
    // The invoke promise settles later, so the page parks its outcome in window.answer and the
    // script itself ends in a plain null. Clearing the variable first keeps an earlier call's
    // answer in the same document from being taken for this one.
    auto started = eval_json(window,
                             "window.answer = null; desktopBridge.core.invoke('desktop_update_status', {})"
                             ".then(function (a) { window.answer = 'ok ' + a; },"
                             " function (e) { window.answer = 'refused ' + e; }); null");
    EXPECT_TRUE(started);
    std::string last;
    // The text "null" means the promise has not settled yet. A failed evaluation is kept in last
    // for the timeout message and polling goes on.
    EXPECT_TRUE(run_until(
        [&] {
          auto got = eval_json(window, "window.answer");
          last = got ? *got : got.error();
          return got && *got != "null";
        },
        "the call's answer", [&] { return last; }));
    // The answer arrives as JSON text, quotes included; parsing strips them. Anything that is not
    // a JSON string is returned raw so a mismatch shows it.
    auto text = base::Json::parse(last, nullptr, false);
    return text.is_string() ? text.get<std::string>() : last;
  }

  gui_test::HttpServer server_;
  std::shared_ptr<shell::GtkPlatform> platform_;
  Bridge bridge_;
};

// Judging by the view's own URI would answer "ok" here, since that already names the granted
// target.
TEST_F(BridgeNavigationTest, RefusedPageGainsNothingFromAPendingNavigationToAGrantedOne) {
  auto window = open(other("/page"));
  ASSERT_TRUE(window);
  start_held_navigation(*window, server_.url("/slow"), "/slow");
  EXPECT_EQ(call(*window), "refused Command desktop_update_status not allowed by ACL");
  server_.release("/slow");
  ASSERT_TRUE(run_until([&] { return window->url() == server_.url("/slow"); }, "the held page to commit"));
  EXPECT_EQ(call(*window), "ok " + server_.url("/slow"));
}

// The reverse case. The server holds by path alone, so "/slow" is parked under the localhost name
// too.
TEST_F(BridgeNavigationTest, GrantedPageKeepsItsRightsWhileANavigationAwayIsPending) {
  auto window = open(server_.url("/page"));
  ASSERT_TRUE(window);
  start_held_navigation(*window, other("/slow"), "/slow");
  EXPECT_EQ(call(*window), "ok " + server_.url("/page"));
  server_.release("/slow");
  ASSERT_TRUE(run_until([&] { return window->url() == other("/slow"); }, "the held page to commit"));
  EXPECT_EQ(call(*window), "refused Command desktop_update_status not allowed by ACL");
}

// A port on loopback that nothing listens on: loads there fail at once.
std::string closed_url() {
  // The zeroed address asks for port 0, so the system picks a free port. getsockname reads the
  // choice back, and closing the socket without ever listening leaves connections there refused.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(probe);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/desktop";
}

TEST_F(BridgeNavigationTest, TheShellsErrorPageCallsNothingEvenWhileAGrantedLoadIsPending) {
  auto window = open(server_.url("/page"));
  ASSERT_TRUE(window);
  const std::string failing = closed_url();
  ASSERT_TRUE(window->navigate(failing));
  ASSERT_TRUE(run_until([&] { return window->url() == "about:blank"; }, "the error page to commit",
                        [&] { return window->url(); }));
  const std::string host = failing.substr(7, failing.find('/', 7) - 7);
  EXPECT_TRUE(eval_until(*window, "document.querySelector('h1').textContent",
                         "\"Quarn Staging cannot reach " + host + "\""));
  EXPECT_TRUE(eval_until(*window, "[document.getElementById('retry').textContent, document.getElementById('retry').href]",
                         "[\"Try again\",\"about:blank#retry\"]"));
  // Kept whole, so the call made during the retry can be compared with it word for word.
  const std::string refused = call(*window);
  EXPECT_TRUE(refused.starts_with("refused ")) << refused;

  // What a retry is: a load of the granted page while the error page still shows.
  start_held_navigation(*window, server_.url("/slow"), "/slow");
  EXPECT_EQ(call(*window), refused);
  server_.release("/slow");
  ASSERT_TRUE(run_until([&] { return window->url() == server_.url("/slow"); }, "the held page to commit"));
  EXPECT_EQ(call(*window), "ok " + server_.url("/slow"));
}

}  // namespace
}  // namespace quarn::bridge
