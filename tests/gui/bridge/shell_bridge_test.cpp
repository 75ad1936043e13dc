// The page bridge wired into the window builder: its scripts come before the window's own, and
// page calls arrive with the window that built them.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

using gui_test::eval_json;
using gui_test::eval_until;
using gui_test::run_until;

// Two probes settle the order: the window's own init script and the page's inline script each
// store the type of what they find of the bridge, and a later call shows which window it came
// with.
TEST(ShellBridge, BundleComesFirstAndCallsCarryTheirWindow) {
  gui_test::HttpServer server;
  server.serve("/page",
               "<!doctype html><html><body><script>window.pageSaw = typeof window.desktopBridge;</script>"
               "</body></html>");
  auto made = shell::GtkPlatform::create({"app.quarn.test.bridge", "<html></html>"});
  ASSERT_TRUE(made) << made.error();
  auto platform = *made;
  platform->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });

  bridge::Bridge bridge;
  // Admits every key and hands it back as the router target, so the result here rests on no
  // permission table.
  bridge.set_decide([](std::string_view key, std::string_view, std::string_view) -> base::Result<permissions::Admission> {
    return permissions::Admission{permissions::RouterTarget{std::string(key)}, {}, {}, nullptr};
  });
  bridge.set_trusted_origins({server.origin()});
  bridge.set_router([](shell::Invocation& call) {
    call.responder.ok(base::Json{{"command", call.command}, {"label", call.window->label()}, {"url", call.window->url()}});
    return true;
  });
  // Set before build_window, because the window built below must already get the bridge attached
  // to its view.
  platform->set_web_view_hook([bridge](WebKitWebView* view, WebKitUserContentManager* manager,
                                       std::shared_ptr<shell::Window> window) mutable {
    bridge.attach(view, manager, std::move(window));
  });

  auto built = platform->build_window(
      {.label = "main",
       .url = server.url("/page"),
       .init_scripts = {"window.initSaw = typeof (window.desktopBridge && window.desktopBridge.core.invoke);"}});
  ASSERT_TRUE(built) << built.error();
  auto window = *built;
  ASSERT_TRUE(run_until([&] { return window->url() == server.url("/page"); }, "the page to commit"));
  // Had the window's init script run before the bridge's, the && would have stopped at undefined
  // and initSaw would read "undefined" instead of "function".
  EXPECT_TRUE(eval_until(*window, "[window.initSaw, window.pageSaw]", R"(["function","object"])"));

  // The trailing null lets the evaluation return at once instead of handing back the promise. A
  // rejection is stored as text too, so it ends up in the value compared below.
  ASSERT_TRUE(eval_json(*window,
                        "window.desktopBridge.core.invoke('ping', {}).then(function (a) { window.answer = a; },"
                        " function (e) { window.answer = 'rejected: ' + e; }); null"));
  EXPECT_TRUE(eval_until(*window, "window.answer || null",
                         base::to_json_text(base::Json{{"command", "ping"}, {"label", "main"}, {"url", server.url("/page")}})));
}

}  // namespace
}  // namespace quarn
