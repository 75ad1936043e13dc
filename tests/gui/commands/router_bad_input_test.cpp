// Hostile input from a page through the real bridge, permission table, router and argument
// reader: each call gets one clear error answer, nothing reaches a command body, and the shell
// answers the next call as before.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/auth_state.hpp"
#include "commands/router.hpp"
#include "commands/web_settings.hpp"
#include "helpers.hpp"
#include "origin/default_origin.hpp"
#include "permissions/check.hpp"
#include "router_fixture.hpp"
#include "updates/update_state.hpp"

namespace quarn::commands {
namespace {

using base::Json;

constexpr std::chrono::milliseconds kHeavyLimit{180000};
constexpr char kMissingUrl[] = "invalid args `url` for command `open_external`: command open_external missing required key url";

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("/desktop", "<!doctype html><html><body>desktop</body></html>");
    url_.emplace("QUARN_DESKTOP_URL", (server_.origin() + "/").c_str());
    platform_ = router_test::make_platform("app.quarn.test.router.bad-input");
    ASSERT_TRUE(platform_);
    app_ = std::make_unique<shell::App>(platform_);
    app_->manage(std::make_shared<AuthState>());
    app_->manage(std::make_shared<updates::DesktopUpdateState>());

    // Every body fails the test if it runs: hostile input must be stopped before any.
    auto rows = command_rows();
    for (auto& row : rows) {
      if (row.name != "open_external") continue;
      row.body = [this](shell::App&, shell::Invocation& call, command_interface::CommandArgs&) {
        ++bodies_run_;
        call.responder.err("open_external ran");
      };
    }

    bridge::Bridge bridge = router_test::desktop_bridge(server_.origin());
    Router router{std::move(rows)};
    bridge.set_router([app = *app_, router](shell::Invocation& call) { return router.dispatch(app, call); });
    router_test::attach_bridge(*platform_, bridge);

    main_ = router_test::build_main_window(*platform_, server_.url("/desktop"));
    ASSERT_TRUE(main_);
    ASSERT_TRUE(gui_test::run_until([&] { return main_->url() == server_.url("/desktop"); }, "the desktop page",
                                    [&] { return main_->url(); }));
  }
  std::optional<test::ScopedEnv> url_;

  // The settlement of a call made by `call_js`, with a long error text cut to its ends so that
  // a failure message stays readable: {"ok": typeof answer} or {"error": text, "type": ...}.
  // Building and posting 50 MB takes the page a while on a loaded machine, hence the long limit.
  Json settle(const std::string& call_js) {
    static int counter = 0;
    const std::string slot = "window.__badInput" + std::to_string(++counter);
    const std::string script =
        "(function () { try { return " + call_js + "; } catch (e) { return Promise.reject(e); } })()"
        ".then(function (a) { " + slot + " = { ok: typeof a }; }, function (e) {"
        " var t = typeof e === 'string' ? e : 'not a string: ' + String(e);"
        " " + slot + " = { error: t.length > 200 ? t.slice(0, 40) + '...' + t.slice(-40) + ' (' + t.length + ')' : t,"
        " type: 'string' }; }); null";
    auto started = gui_test::eval_json(*main_, script, kHeavyLimit);
    EXPECT_TRUE(started) << started.error();
    Json result;
    EXPECT_TRUE(gui_test::run_until(
        [&] {
          auto got = gui_test::eval_json(*main_, slot + " || null", kHeavyLimit);
          if (!got) return false;
          result = Json::parse(*got, nullptr, false);
          return !result.is_null();
        },
        "the settlement of " + call_js.substr(0, 120), [&] { return result.dump(); }, kHeavyLimit));
    return result;
  }

  // The next ordinary call still answers.
  void expect_still_answering(const std::string& after) {
    EXPECT_EQ(settle("desktopBridge.core.invoke('desktop_update_status')"), router_test::ok("object")) << after;
  }

  gui_test::HttpServer server_;
  std::shared_ptr<shell::GtkPlatform> platform_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<shell::Window> main_;
  int bodies_run_ = 0;
};

struct BadCase {
  std::string what;
  std::string call_js;
  std::string error;
};

TEST_F(BadInputTest, EachHostileCallGetsOneClearRefusalAndTheShellStaysUp) {
  const std::string invoke = "desktopBridge.core.invoke";
  // Straight to the handler, as a frame's keyless bundle does (a placeholder where the key
  // would stand): the reply text is "e" + the error.
  const std::string post =
      "(function (m) { return window.webkit.messageHandlers.quarnBridge.postMessage('-'.repeat(32) + m)"
      ".then(function (r) {"
      " return r.charAt(0) === 'e' ? Promise.reject(r.slice(1)) : r; }); })";
  const std::string mib = std::to_string(1 << 20);
  const std::vector<BadCase> cases = {
      {"a 50 MB argument", invoke + "('open_external', { url: 'x'.repeat(50 * " + mib + ") })",
       "bridge message too large"},
      {"a 50 MB byte body", invoke + "('open_external', new Uint8Array(50 * " + mib + "))", "bridge message too large"},
      // The page's own JSON.stringify gives up first: nothing is posted at all.
      {"arguments nested 100,000 deep",
       invoke + "('open_external', (function () { var v = 0; for (var i = 0; i < 100000; i++) v = [v];"
                " return { url: v }; })())",
       "Maximum call stack size exceeded."},
      {"a keyless message nested 100,000 deep",
       post + "('[\"open_external\",' + '['.repeat(100000) + ']'.repeat(100000) + ']')",
       permissions::not_allowed_text("open_external")},
      {"a lone high surrogate in an argument", invoke + "('open_external', { url: 'https://a.test/\\ud800' })",
       "malformed bridge message"},
      {"a lone low surrogate in a name", invoke + "('open_\\udc00external', {})", "malformed bridge message"},
      {"a lone surrogate posted raw", post + "('[\"open_\\ud800external\",{}]')", "malformed bridge message"},
      {"a number for arguments", invoke + "('open_external', 5)", kMissingUrl},
      {"a text for arguments", invoke + "('open_external', 'https://a.test/')", kMissingUrl},
      {"null for arguments", invoke + "('open_external', null)", kMissingUrl},
      {"an array for arguments", invoke + "('open_external', ['https://a.test/'])", kMissingUrl},
      {"a number for the url", invoke + "('open_external', { url: 7 })",
       "invalid args `url` for command `open_external`: invalid type: integer `7`, expected a string"},
      {"a name of 1 MiB", invoke + "('n'.repeat(" + mib + "), {})", "bridge message too large"},
      // Refused by the table like any unknown name; the refusal names it whole.
      {"a name just under the cap", invoke + "('n'.repeat(" + mib + " - 64), {})",
       "Command " + std::string(32, 'n') + "..." + std::string(21, 'n') + " not allowed by ACL (" +
           std::to_string(permissions::not_allowed_text(std::string((1 << 20) - 64, 'n')).size()) + ")"},
      {"a keyless name of 1 MiB", post + "('[\"' + 'n'.repeat(" + mib + ") + '\",{}]')", "malformed bridge message"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle(c.call_js), router_test::rejected(c.error)) << c.what;
    expect_still_answering(c.what);
  }
  EXPECT_EQ(bodies_run_, 0);
}

TEST_F(BadInputTest, ACommandWithoutArgumentsIgnoresWhateverItIsGiven) {
  for (const char* args : {"5", "'text'", "null", "[1, 2]", "true", "{ extra: { deep: [1] } }"}) {
    EXPECT_EQ(settle(std::string("desktopBridge.core.invoke('desktop_update_status', ") + args + ")"),
              router_test::ok("object"))
        << args;
  }
}

}  // namespace
}  // namespace quarn::commands
