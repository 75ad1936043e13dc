// The page-side scripts: what every top-level page gets, in which order, what frames do not
// get, and the URL opener's handling of link clicks.

#include <mutex>
#include <vector>

#include "bridge_fixture.hpp"
#include "permissions/check.hpp"

namespace quarn::bridge::testing {
namespace {

using base::Json;

// Drives the page-side scripts from real page script and checks what they send. The decision
// admits every key, turning "plugin:" keys into facility targets and the rest into router targets,
// and the facilities callback records each command with its arguments before answering "done".
// Tests attach a window, load a served page, run script through TestWindow::run and compare the
// result and the records from calls(). Records pile up in calls_ across one test, so the
// table-driven tests clear it before each case.
class BridgePageApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything passes the table here; the check itself is tested elsewhere.
    bridge_.set_decide([](std::string_view key, std::string_view, std::string_view) -> base::Result<permissions::Admission> {
      permissions::Admission admission;
      if (key.starts_with("plugin:")) {
        // Splits at the bar: in "plugin:opener|open_url" the bar is at 13, so substr(7, 6) gives
        // the facility "opener" and the remainder is the command "open_url".
        auto bar = key.find('|');
        admission.target = permissions::FacilityTarget{std::string(key.substr(7, bar - 7)), std::string(key.substr(bar + 1))};
      } else {
        admission.target = permissions::RouterTarget{std::string(key)};
      }
      return admission;
    });
    bridge_.set_trusted_origins({server_.origin()});
    // Recording comes before the answer, so once a page sees "done" its call is already in calls_.
    // std::get throws unless the payload holds Json, so calls reaching this callback must carry
    // JSON arguments, not raw bytes.
    bridge_.set_facilities([this](shell::Invocation& call, const permissions::Admission&) {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(Json{{"command", call.command}, {"args", std::get<Json>(call.payload)}});
      call.responder.ok("done");
      return true;
    });
  }

  // Returns a copy made under the lock, so callers can index it while further calls are being
  // recorded.
  std::vector<Json> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

  gui_test::HttpServer server_;
  Bridge bridge_;
  std::mutex mutex_;
  std::vector<Json> calls_;
};

// Must run before the load it should affect, because the script is injected at document start. The
// two null lists leave it unrestricted by URL, and the manager keeps its own reference, so ours is
// dropped here.
void add_window_script(TestWindow& window, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(window.manager(), script);
  webkit_user_script_unref(script);
}

// The window script snapshots the bridge's keys at the moment it runs. Scripts injected at the
// same point run in the order they were added, so a full list proves the bridge's scripts ran
// earlier; had they come later the snapshot would be null.
TEST_F(BridgePageApiTest, BundleAndFacilityApisComeFirstInTopLevelPagesOnly) {
  // Stands for the window's own init script, added after attach: the bridge is there already.
  auto main = attached_window(bridge_, "main");
  add_window_script(*main, "window.seenAtStart = window.desktopBridge ? Object.keys(window.desktopBridge) : null;");
  server_.serve("/frame", "<!doctype html><p>frame</p>");
  server_.serve("/top", "<!doctype html><iframe src='/frame'></iframe>"
                        "<iframe src='" + other_origin(server_) + "/frame'></iframe>");
  ASSERT_TRUE(main->load(server_.url("/top")));
  EXPECT_EQ(main->run("return window.seenAtStart;"),
            Json({"core", "deepLink", "notification", "opener", "updater", "windowState"}));
  // Frames, whatever their origin, get neither the bundle nor a facility API.
  ASSERT_TRUE(run_until([&] { return main->run("return window.frames[0].document.readyState;") == "complete"; },
                        "the same-origin frame to load"));
  // The path is checked along with the type, so "undefined" is known to come from the served frame
  // and not from the blank document a frame starts with. Only the first frame is read: the second
  // has another origin, and the same-origin policy bars the page from its globals.
  EXPECT_EQ(main->run("var w = window.frames[0]; return [typeof w.desktopBridge, w.location.pathname];"),
            Json({"undefined", "/frame"}));
  // The page cannot swap out what other scripts rely on.
  EXPECT_EQ(main->run("var core = desktopBridge.core, invoke = core.invoke;"
                      "try { window.desktopBridge = null; } catch (e) {}"
                      "try { desktopBridge.core = {}; } catch (e) {}"
                      "try { core.invoke = function () {}; } catch (e) {}"
                      "try { desktopBridge.opener = {}; } catch (e) {}"
                      "return [window.desktopBridge.core === core, core.invoke === invoke,"
                      "        typeof desktopBridge.opener.openUrl];"),
            Json({true, true, "function"}));
}

// Ties each wrapper to the exact key and arguments it sends.
TEST_F(BridgePageApiTest, FacilityWrappersCallTheirCommandKeys) {
  server_.serve("/page", "<!doctype html><p>page</p>");
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(server_.url("/page")));
  struct Case {
    std::string call_js;
    Json sent;
  };
  // Wrappers called without arguments are expected to send an empty object, not null.
  std::vector<Case> cases = {
      {"desktopBridge.deepLink.getCurrent()", {{"command", "plugin:deep-link|get_current"}, {"args", Json::object()}}},
      {"desktopBridge.notification.notify({ title: 't' })",
       {{"command", "plugin:notification|notify"}, {"args", {{"title", "t"}}}}},
      {"desktopBridge.notification.isPermissionGranted()",
       {{"command", "plugin:notification|is_permission_granted"}, {"args", Json::object()}}},
      {"desktopBridge.opener.openUrl('https://example.com/x')",
       {{"command", "plugin:opener|open_url"}, {"args", {{"url", "https://example.com/x"}}}}},
      {"desktopBridge.updater.check()", {{"command", "plugin:updater|check"}, {"args", Json::object()}}},
      {"desktopBridge.windowState.saveWindowState({ flags: 55 })",
       {{"command", "plugin:window-state|save_window_state"}, {"args", {{"flags", 55}}}}},
  };
  for (const auto& c : cases) {
    // Starting from empty lets the size check below prove that the wrapper made exactly one call.
    calls_.clear();
    // Awaiting the wrapper also checks that it passes the facility's answer back to the page.
    EXPECT_EQ(main->run("return await " + c.call_js + ";"), "done") << c.call_js;
    auto seen = calls();
    ASSERT_EQ(seen.size(), 1u) << c.call_js;
    EXPECT_EQ(seen[0], c.sent) << c.call_js;
  }
}

// Each click is dispatched on a span inside the link, so the opener has to find the anchor from a
// nested target. The page's click() returns defaultPrevented as its window listener saw it, which
// is true if the opener or a handler on the link itself had already cancelled the event.
TEST_F(BridgePageApiTest, OpenerTakesLinkClicksThatWouldLeaveThePage) {
  // The page's own listener, added after the opener's, records whether the opener took the
  // click and stops every navigation so the page stays put.
  server_.serve("/links", R"(<!doctype html>
    <a id="link" href="#">link</a>
    <a id="bare">no address</a>
    <script>
      window.clicks = [];
      addEventListener("click", function (e) { window.clicks.push(e.defaultPrevented); e.preventDefault(); });
      function click(attrs, init, handled) {
        var a = document.getElementById(attrs.bare ? "bare" : "link");
        a.setAttribute("href", attrs.href || "");
        if (attrs.bare) a.removeAttribute("href");
        if (attrs.target) a.setAttribute("target", attrs.target); else a.removeAttribute("target");
        a.innerHTML = "<span>text</span>";
        var stop = function (e) { e.preventDefault(); };
        if (handled) a.addEventListener("click", stop);
        init.bubbles = true; init.cancelable = true; init.composed = true;
        a.firstChild.dispatchEvent(new MouseEvent("click", init));
        a.removeEventListener("click", stop);
        return window.clicks[window.clicks.length - 1];
      }
    </script>)");
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(server_.url("/links")));
  struct Case {
    // Both strings are JavaScript object literals, pasted as they are into the call to click().
    std::string attrs_js;
    std::string init_js;
    bool handled;
    std::string opened;  // "" when the click is left to the page
  };
  // The first four are taken: a primary click with target _blank, ctrl or shift, on an http,
  // https, mailto or tel address. The URL is sent in parsed form, so "a b" becomes "a%20b" and
  // "TEL:" becomes "tel:". The others each break one condition: no request for a new window, alt
  // or meta held, another button, a click already handled, a different scheme, or no href at all.
  std::vector<Case> cases = {
      {"{ href: 'https://example.com/a b', target: '_blank' }", "{ button: 0 }", false, "https://example.com/a%20b"},
      {"{ href: 'http://example.com/' }", "{ button: 0, ctrlKey: true }", false, "http://example.com/"},
      {"{ href: 'mailto:someone@example.com' }", "{ button: 0, shiftKey: true }", false, "mailto:someone@example.com"},
      {"{ href: 'TEL:+123', target: '_blank' }", "{ button: 0 }", false, "tel:+123"},
      {"{ href: 'https://example.com/' }", "{ button: 0 }", false, ""},
      {"{ href: 'https://example.com/', target: '_self' }", "{ button: 0 }", false, ""},
      {"{ href: 'https://example.com/', target: '_blank' }", "{ button: 0, altKey: true }", false, ""},
      {"{ href: 'https://example.com/', target: '_blank' }", "{ button: 0, metaKey: true }", false, ""},
      {"{ href: 'https://example.com/', target: '_blank' }", "{ button: 1 }", false, ""},
      {"{ href: 'https://example.com/', target: '_blank' }", "{ button: 0 }", true, ""},
      {"{ href: 'file:///etc/hostname', target: '_blank' }", "{ button: 0 }", false, ""},
      {"{ href: 'javascript:void 0', target: '_blank' }", "{ button: 0 }", false, ""},
      {"{ href: 'ftp://example.com/', target: '_blank' }", "{ button: 0, ctrlKey: true }", false, ""},
      {"{ bare: true, target: '_blank' }", "{ button: 0 }", false, ""},
  };
  for (const auto& c : cases) {
    calls_.clear();
    std::string where = c.attrs_js + " " + c.init_js + (c.handled ? " handled" : "");
    // A click counts as prevented when the opener took it or the link's own handler did. The
    // handled case therefore expects true here and still no call below.
    EXPECT_EQ(main->run("return click(" + c.attrs_js + ", " + c.init_js + ", " + (c.handled ? "true" : "false") + ");"),
              Json(!c.opened.empty() || c.handled))
        << where;
    if (c.opened.empty()) {
      EXPECT_TRUE(calls().empty()) << where;
      continue;
    }
    // click() returns as soon as the event has been dispatched, without waiting for the opener's
    // call, so the record may arrive later.
    ASSERT_TRUE(run_until([&] { return !calls().empty(); }, "the opener's call for " + where));
    EXPECT_EQ(calls()[0], Json({{"command", "plugin:opener|open_url"}, {"args", {{"url", c.opened}}}})) << where;
  }
}

}  // namespace
}  // namespace quarn::bridge::testing
