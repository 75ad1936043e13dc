// The shell's own content origin and the per-user directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "origin/content_origin.hpp"
#include "shell/content_scheme.hpp"
#include "shell/gtk_platform.hpp"
#include "shell/user_dirs.hpp"

namespace quarn {
namespace {

using gui_test::eval_json;
using gui_test::run_until;
using shell::PageLoadEvent;

// Not the product's page: these tests only need bytes that show they came from the layer.
const std::string kPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Fallback</title></head>\n"
    "<body><p>Loading&hellip;</p></body></html>\n";

// Opens a window on the start page and waits for it, so each test begins with a loaded page of the
// content origin, from which it can make requests or navigate further.
class ShellContent : public testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::GtkPlatform::create({"app.quarn.test.content", kPage});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    // Prevents each event whatever its kind, exit requests included.
    platform->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
    auto built = platform->build_window({.label = "main",
                                         .url = std::string(origin::kContentStartUrl),
                                         .on_page_load = [this](shell::Window&, PageLoadEvent e, const std::string& url) {
                                           // Records each finished load, the start page included.
                                           // A test that waits for a further load has to clear the
                                           // list first.
                                           if (e == PageLoadEvent::Finished) finished.push_back(url);
                                         }});
    ASSERT_TRUE(built) << built.error();
    window = *built;
    ASSERT_TRUE(run_until([&] { return !finished.empty(); }, "the start page"));
  }

  std::shared_ptr<shell::GtkPlatform> platform;
  std::shared_ptr<shell::Window> window;
  std::vector<std::string> finished;
};

TEST_F(ShellContent, EveryPathAnswersThePageAsHtml) {
  EXPECT_EQ(window->url(), origin::kContentStartUrl);
  EXPECT_EQ(eval_json(*window, "document.title"), "\"Fallback\"");
  // Covers a missing path, a query with a fragment, and parent folders both plain and
  // percent-encoded. Each must give the page itself, not a file and not an error.
  const std::vector<std::string> paths = {
      "",        "/",  "/index.html", "/desktop", "/a/b/c.js?x=1#top", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
      "/manifest/index.html"};
  for (const auto& path : paths) {
    const std::string url = std::string(origin::kContentOrigin) + path;
    // The request is synchronous, which the false argument selects, so the script can return the
    // answer directly. Writing the address as JSON text makes it a correctly quoted JavaScript
    // string.
    auto got = eval_json(*window,
                         "(function () { var x = new XMLHttpRequest(); x.open('GET', " + base::to_json_text(base::Json(url)) +
                             ", false); x.send(); return [x.getResponseHeader('Content-Type'), x.responseText]; })()");
    ASSERT_TRUE(got) << path << ": " << got.error();
    // Compares type and body in one go as JSON text. The type has to be exactly text/html, with no
    // charset added.
    EXPECT_EQ(*got, base::to_json_text(base::Json::array({"text/html", kPage}))) << path;
  }
}

TEST_F(ShellContent, TopLevelLoadsOfAnyPathShowThePage) {
  for (const std::string path : {"", "/desktop", "/nested/deeper/"}) {
    const std::string url = std::string(origin::kContentOrigin) + path;
    // Without this the entry of the previous load would end the wait at once, and the title would
    // be read from the old page.
    finished.clear();
    ASSERT_TRUE(window->navigate(url));
    ASSERT_TRUE(run_until([&] { return !finished.empty(); }, "the load of " + url));
    EXPECT_EQ(eval_json(*window, "document.title"), "\"Fallback\"") << url;
  }
}

TEST_F(ShellContent, OtherHostsOfTheSchemeAreRefused) {
  // What the hook below collects. An emission hook sees the signal from all web views, so the view
  // is kept to pick out the failures of this window.
  struct Seen {
    gpointer view;
    std::vector<std::string> failed;
  } seen{platform->web_window("main")->web_view(), {}};
  // An emission hook: the window's own recovery handles the failure and stops the emission
  // before any handler connected after it.
  const guint signal = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* seen = static_cast<Seen*>(data);
        // The values are the signal's arguments with the emitting view first: 0 is the view, 1 the
        // load event, 2 the address that failed.
        if (g_value_get_object(&params[0]) == seen->view) seen->failed.push_back(g_value_get_string(&params[2]));
        // TRUE keeps the hook installed; FALSE would remove it after its first call.
        return TRUE;
      },
      &seen, nullptr);
  const std::string elsewhere = std::string(origin::kContentScheme) + "://elsewhere/index.html";
  // The results are kept in variables and asserted after the hook is gone. An assertion here could
  // return from the test while the hook still pointed to the local seen.
  const bool navigated = window->navigate(elsewhere).has_value();
  const bool refused = navigated && run_until([&] { return !seen.failed.empty(); }, "the refused load");
  g_signal_remove_emission_hook(signal, hook);
  ASSERT_TRUE(refused);
  EXPECT_EQ(seen.failed, std::vector<std::string>{elsewhere});
  // The host has to match as a whole: a longer name that begins with localhost is refused, and so
  // are an added port and another scheme.
  EXPECT_FALSE(shell::is_content_origin_uri("quarn-app://localhost.evil/"));
  EXPECT_FALSE(shell::is_content_origin_uri("quarn-app://localhost:8080/"));
  EXPECT_FALSE(shell::is_content_origin_uri("https://localhost/"));
  // The bare origin counts without a slash, also when a query follows the host directly.
  EXPECT_TRUE(shell::is_content_origin_uri("quarn-app://localhost"));
  EXPECT_TRUE(shell::is_content_origin_uri("quarn-app://localhost?x#y"));
}

TEST(ShellDirs, NamedAfterTheIdentifier) {
  struct Case {
    const char *data, *config, *cache, *home;
    std::string local_data, config_dir, cache_dir;
  };
  // A null stands for an unset variable. The last case has a data folder but no home: local data
  // still resolves, while the other two have nothing to fall back on and give an error, written
  // here as an empty string.
  const std::vector<Case> cases = {
      {"/x/data", "/x/config", "/x/cache", "/home/u", "/x/data/app.id", "/x/config/app.id", "/x/cache/app.id"},
      {nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/share/app.id", "/home/u/.config/app.id",
       "/home/u/.cache/app.id"},
      // Empty and relative values are not base directories.
      {"", "relative/config", "", "/home/u", "/home/u/.local/share/app.id", "/home/u/.config/app.id",
       "/home/u/.cache/app.id"},
      {"/x/data", nullptr, nullptr, nullptr, "/x/data/app.id", "", ""},
  };
  for (const auto& c : cases) {
    auto dirs = shell::user_dirs_from("app.id", c.data, c.config, c.cache, c.home);
    EXPECT_EQ(dirs.local_data.value_or(""), c.local_data) << c.local_data;
    EXPECT_EQ(dirs.config.value_or(""), c.config_dir) << c.config_dir;
    EXPECT_EQ(dirs.cache.value_or(""), c.cache_dir) << c.cache_dir;
  }
  // An empty home counts as none, just like a null one.
  auto none = shell::user_dirs_from("app.id", nullptr, nullptr, nullptr, "");
  ASSERT_FALSE(none.config);
  EXPECT_EQ(none.config.error(), "no home directory: HOME is unset and the user has no password entry");
}

TEST_F(ShellContent, PlatformDirectories) {
  // Needs XDG_DATA_HOME and XDG_CONFIG_HOME to be set for the test run, because a path cannot be
  // made from the null that getenv returns otherwise.
  EXPECT_EQ(platform->local_data_dir().value_or(""), std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "app.quarn.test.content");
  EXPECT_EQ(platform->config_dir().value_or(""), std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "app.quarn.test.content");
  // Resources are looked for next to the executable, so the result does not depend on the working
  // directory.
  EXPECT_EQ(platform->resource_dir().value_or(""), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

// A signed-in session is a cookie: it must outlive the run that received it.
TEST(ShellWebsiteData, CookiesLastIntoTheNextRun) {
  gui_test::HttpServer server;
  server.serve("/page", "<!doctype html><html><body>page</body></html>");
  std::string seen;
  // Platform and window are locals of the loop body, so the first run's are gone before the second
  // creates its own under the same identifier. The server outlives both and keeps its record of
  // requests.
  for (int run = 0; run < 2; ++run) {
    auto made = shell::GtkPlatform::create({"app.quarn.test.cookies", "<html></html>"});
    ASSERT_TRUE(made) << made.error();
    auto platform = *made;
    platform->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
    auto built = platform->build_window({.label = "main", .url = server.url("/page")});
    ASSERT_TRUE(built) << built.error();
    auto window = *built;
    ASSERT_TRUE(run_until([&] { return window->url() == server.url("/page"); }, "the page to commit"));
    if (run == 0) {
      // The max-age makes the cookie a persistent one; without it, it would last for a single
      // session. The trailing null gives the script a simple result.
      ASSERT_TRUE(eval_json(*window, "document.cookie = 'session=s1; max-age=3600'; null"));
      // Written by the network process: wait until a new request carries it.
      ASSERT_TRUE(window->navigate(server.url("/page") + "?again"));
      ASSERT_TRUE(run_until(
          [&] {
            // The query tells the new request from the first one to the same page, which had none.
            auto all = server.requests_for("/page");
            return !all.empty() && all.back().query == "again";
          },
          "the second request"));
      EXPECT_EQ(server.requests_for("/page").back().headers["cookie"], "session=s1");
    } else {
      // The second run sets no cookie itself, so the value on its first request must have been
      // stored by the run before.
      EXPECT_EQ(server.requests_for("/page").back().headers["cookie"], "session=s1");
    }
  }
}

// Hooks on the web views' context run once, on the context the windows use, whether they were
// added before it was made or after.
TEST(ShellWebsiteData, ContextHooksRunOnceOnTheWindowsContext) {
  auto made = shell::GtkPlatform::create({"app.quarn.test.context", "<html></html>"});
  ASSERT_TRUE(made) << made.error();
  auto platform = *made;
  platform->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
  std::vector<std::string> ran;
  std::vector<WebKitWebContext*> contexts;
  // Added while no window has been built. It has to be kept until the first build makes the
  // context, then called with it.
  platform->on_web_context([&](WebKitWebContext* c) { ran.push_back("early"), contexts.push_back(c); });
  auto first = platform->build_window({.label = "one", .url = "about:blank"});
  ASSERT_TRUE(first) << first.error();
  // The context exists by now, so this hook has to be called with it although its creation has
  // passed.
  platform->on_web_context([&](WebKitWebContext* c) { ran.push_back("late"), contexts.push_back(c); });
  auto second = platform->build_window({.label = "two", .url = "about:blank"});
  ASSERT_TRUE(second) << second.error();
  // Two windows were built but each hook appears once, so building the second window does not run
  // them again.
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
  WebKitWebContext* used = webkit_web_view_get_context(platform->web_window("one")->web_view());
  EXPECT_EQ(webkit_web_view_get_context(platform->web_window("two")->web_view()), used);
  // Compares pointers: both hooks must have been given the very context that the two windows
  // share, or settings made in a hook would not reach the pages.
  EXPECT_EQ(contexts, (std::vector<WebKitWebContext*>{used, used}));
}

}  // namespace
}  // namespace quarn
