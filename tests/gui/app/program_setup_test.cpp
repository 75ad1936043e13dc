// Start-up's setup hook on real windows: the hidden main window, its saved background, the
// launch reveal and the sign-in link the program was started with.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "base/runtime.hpp"
#include "commands/auth_state.hpp"
#include "commands/web_settings.hpp"
#include "commands/window_ready.hpp"
#include "helpers.hpp"
#include "http_server.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/state.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"
#include "updates/update_state.hpp"

namespace quarn::app {
namespace {

using gui_test::run_until;

constexpr const char* kIdentifier = "app.quarn.desktop.staging.test";
// Each test's platform is a fresh web context, which starts a network process and a web process
// before its first request. With eight test programs side by side on a shared machine that took
// up to 34 s, past the usual limit; a wait that passes still returns as soon as it can.
constexpr std::chrono::milliseconds kColdStart{120000};

gui_test::HttpServer& server() {
  static gui_test::HttpServer* server = [] {
    auto* s = new gui_test::HttpServer();
    s->serve("/desktop", "<html><body>desktop</body></html>");
    s->serve("/api/desktop-auth/session", "<html><body>session</body></html>");
    // Before any web view exists: nothing else reads the environment yet.
    ::setenv("QUARN_DESKTOP_URL", (s->origin() + "/").c_str(), 1);
    return s;
  }();
  return *server;
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    server();
    auto made = shell::GtkPlatform::create({kIdentifier, "<p>local</p>"});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    app.emplace(platform);
    app->manage(std::make_shared<commands::AuthState>());
    app->manage(std::make_shared<updates::DesktopUpdateState>());
    app->manage(std::make_shared<local_runner::LocalRunnerState>());
    app->manage(std::make_shared<lifecycle::LocalTrayState>());
    app->manage(std::make_shared<commands::LaunchReveal>());
    auto data = platform->local_data_dir();
    ASSERT_TRUE(data);
    std::filesystem::create_directories(*data);
    background = *data / "window-background";
    std::filesystem::remove(background);
  }
  void TearDown() override {
    // A registration held by a test that stopped early ends now rather than at the stand-in's limit.
    if (!mime_hold.empty()) std::filesystem::remove(mime_hold);
    path_env.reset();
    hold_env.reset();
    exit_env.reset();
    if (platform) {
      if (auto main = platform->web_window("main")) main->destroy();
    }
    base::Runtime::global().drain();
    // Reveal timers still hold the handle; the platform must never be released on their thread.
    static auto* kept = new std::vector<shell::App>();
    if (app) kept->push_back(*app);
  }

  std::shared_ptr<shell::DeepLink> deep_link(std::vector<std::string> args,
                                             std::optional<std::filesystem::path> applications = {}) {
    shell::DeepLinkConfig config;
    config.product_name = "Quarn Staging";
    config.entry_name = "quarn-staging-test";
    config.schemes = {"quarn-staging"};
    config.applications_dir = std::move(applications);
    return std::make_shared<shell::DeepLink>(std::move(config), std::move(args));
  }

  // Starts the setup hook; its outcome lands in the returned slot on the UI thread.
  std::shared_ptr<std::optional<base::Status>> start_setup(const std::shared_ptr<shell::DeepLink>& links) {
    auto outcome = std::make_shared<std::optional<base::Status>>();
    setup_shell(*app, links, [outcome](base::Status status) { *outcome = std::move(status); });
    return outcome;
  }

  // Runs the setup hook to its end.
  base::Status setup(const std::shared_ptr<shell::DeepLink>& links) {
    auto outcome = start_setup(links);
    if (auto done = run_until([&] { return outcome->has_value(); }, "the setup hook to finish"); !done)
      return base::fail(done.message());
    return **outcome;
  }

  // xdg-mime is the stand-in from here on; it waits while the returned file exists.
  std::filesystem::path stand_in_for_xdg_mime() {
    const char* path = std::getenv("PATH");
    path_env.emplace("PATH", (std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/mime:" + (path ? path : "")).c_str());
    mime_hold = background.parent_path() / "xdg-mime-hold";
    hold_env.emplace("FAKE_MIME_HOLD", mime_hold.c_str());
    return mime_hold;
  }

  std::shared_ptr<shell::WebWindow> main() { return platform->web_window("main"); }

  // What a failed wait for a page saw: the main window's current document and the requests.
  std::string page_state() {
    auto w = main();
    std::string seen = "committed " + (w ? "'" + w->url() + "'" : std::string("(no main window)")) + "; requests:";
    for (const auto& request : server().requests()) seen += " " + request.path;
    return seen;
  }

  // Whether the server was asked for the session page with exactly this query.
  bool session_asked(const std::string& query) {
    for (const auto& request : server().requests_for("/api/desktop-auth/session"))
      if (request.query == query) return true;
    return false;
  }

  // The main window shows the session page with this query, loaded.
  bool settled_on_session(const std::string& query) {
    auto w = main();
    return w && w->url() == server().url("/api/desktop-auth/session") + "?" + query &&
           !webkit_web_view_is_loading(w->web_view());
  }

  bool visible() {
    auto w = main();
    return w && w->gtk_window() && gtk_widget_get_visible(GTK_WIDGET(w->gtk_window()));
  }

  GdkRGBA view_background() {
    GdkRGBA colour{};
    webkit_web_view_get_background_color(main()->web_view(), &colour);
    return colour;
  }

  std::shared_ptr<shell::GtkPlatform> platform;
  std::optional<shell::App> app;
  std::filesystem::path background;
  std::optional<test::ScopedEnv> path_env, hold_env, exit_env;
  std::filesystem::path mime_hold;
};

TEST_F(Setup, BuildsTheMainWindowHiddenOnTheDesktopPageAndRevealsItAfterTheLoad) {
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup(links));
  ASSERT_TRUE(main());
  EXPECT_FALSE(visible());
  EXPECT_EQ(std::string(gtk_window_get_title(main()->gtk_window())), "Quarn Staging");
  ASSERT_TRUE(run_until([&] { return !server().requests_for("/desktop").empty(); }, "the desktop page request",
                        [&] { return page_state(); }, kColdStart));
  EXPECT_EQ(server().requests_for("/desktop")[0].headers["user-agent"], std::string(commands::desktop_user_agent()));
  ASSERT_TRUE(run_until([&] { return visible(); }, "the reveal after the page load",
                        [&] { return "url " + main()->url(); }));
  EXPECT_FALSE(app->state<commands::LaunchReveal>().pending.load());
}

TEST_F(Setup, RevealsAPageThatNeverFinishesLoadingFromTheSetupTimer) {
  server().hold("/desktop");
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup(links));
  ASSERT_TRUE(run_until([&] { return !server().requests_for("/desktop").empty(); }, "the desktop page request"));
  EXPECT_FALSE(visible());
  bool shown = run_until([&] { return visible(); }, "the reveal from the setup timer");
  server().release("/desktop");
  EXPECT_TRUE(shown);
}

TEST_F(Setup, StartsWithTheSavedBackgroundAndPaintsWhatThePageReports) {
  std::ofstream(background) << " #1E1E1E\n";
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup(links));
  auto start = view_background();
  EXPECT_NEAR(start.red, 0x1e / 255.0, 1e-6);
  EXPECT_NEAR(start.green, 0x1e / 255.0, 1e-6);
  EXPECT_NEAR(start.alpha, 1.0, 1e-6);

  ASSERT_TRUE(commands::desktop_window_ready(*app, main(), "#336699"));
  auto painted = view_background();
  EXPECT_NEAR(painted.red, 0x33 / 255.0, 1e-6);
  EXPECT_NEAR(painted.blue, 0x99 / 255.0, 1e-6);
  EXPECT_TRUE(visible());
  std::ifstream in(background);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "#336699");
}

TEST_F(Setup, HandsTheLaunchLinkToTheSignInBeforeReturning) {
  *app->state<commands::AuthState>().pending_verifier.lock() = std::string(64, 'b');
  auto links = deep_link({"quarn-staging", "quarn-staging://auth?code=c%201"});
  ASSERT_TRUE(setup(links));
  EXPECT_FALSE(app->state<commands::AuthState>().pending_verifier.lock()->has_value());
  ASSERT_TRUE(run_until([&] { return !server().requests_for("/api/desktop-auth/session").empty(); },
                        "the session request", [&] { return page_state(); }, kColdStart));
  EXPECT_EQ(server().requests_for("/api/desktop-auth/session")[0].query, "code=c+1&verifier=" + std::string(64, 'b'));
  ASSERT_TRUE(run_until([&] { return visible(); }, "the main window shown by the hand-off"));
}

// A link handed over (as a second launch does, from another thread) while the first page waits
// at the server: the sign-in navigation replaces that load, and the page's late answer does not
// take the window back.
TEST_F(Setup, ALinkWhileTheFirstPageIsStillLoadingSignsInAllTheSame) {
  server().hold("/desktop");
  const auto asked = server().requests_for("/desktop").size();
  *app->state<commands::AuthState>().pending_verifier.lock() = std::string(64, 'e');
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup(links));
  testing::AssertionResult held = run_until([&] { return server().requests_for("/desktop").size() > asked; },
                                             "the desktop page request", [&] { return page_state(); }, kColdStart);
  if (held) std::thread([&] { links->handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=late"}); }).join();
  const std::string query = "code=late&verifier=" + std::string(64, 'e');
  testing::AssertionResult sent =
      held ? run_until([&] { return session_asked(query); }, "the session request", [&] { return page_state(); })
           : testing::AssertionFailure() << "no link was handed over";
  server().release("/desktop");
  ASSERT_TRUE(held);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(run_until([&] { return settled_on_session(query); }, "the main window settled on the session page",
                        [&] { return page_state(); }));
}

// The desktop's programs run off the UI thread: the page loads meanwhile, and the launch link
// waits for the registration. Here the first page also waits at the server, so the hand-off
// comes while it is still loading, as at a cold start from the browser.
TEST_F(Setup, TheLaunchLinkWaitsForTheSchemeRegistrationWhileThePageLoads) {
  auto hold = stand_in_for_xdg_mime();
  std::ofstream(hold) << "held";
  server().hold("/desktop");
  const auto asked = server().requests_for("/desktop").size();
  *app->state<commands::AuthState>().pending_verifier.lock() = std::string(64, 'f');
  auto outcome = start_setup(deep_link({"quarn-staging", "quarn-staging://auth?code=cold"}));
  testing::AssertionResult loading = run_until([&] { return server().requests_for("/desktop").size() > asked; },
                                                "the desktop page request during the registration",
                                                [&] { return page_state(); }, kColdStart);
  const bool waited = !outcome->has_value() && app->state<commands::AuthState>().pending_verifier.lock()->has_value();
  std::filesystem::remove(hold);
  testing::AssertionResult finished = run_until([&] { return outcome->has_value(); }, "the setup hook to finish");
  const std::string query = "code=cold&verifier=" + std::string(64, 'f');
  testing::AssertionResult sent =
      run_until([&] { return session_asked(query); }, "the session request", [&] { return page_state(); });
  server().release("/desktop");
  ASSERT_TRUE(loading);
  EXPECT_TRUE(waited) << "the launch link was handled before the registration ended";
  ASSERT_TRUE(finished);
  ASSERT_TRUE(**outcome) << (*outcome)->error();
  EXPECT_FALSE(app->state<commands::AuthState>().pending_verifier.lock()->has_value());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(run_until([&] { return settled_on_session(query); }, "the main window settled on the session page",
                        [&] { return page_state(); }));
}

struct FailedRegistration {
  const char* what;
  bool entry_blocked;  // a file stands where the applications folder should be
  bool xdg_mime_fails;
};

class SchemeRegistration : public Setup, public testing::WithParamInterface<FailedRegistration> {};

TEST_P(SchemeRegistration, AFailureStopsBeforeTheLaunchLinks) {
  const auto& c = GetParam();
  stand_in_for_xdg_mime();
  if (c.xdg_mime_fails) exit_env.emplace("FAKE_MIME_EXIT", "1");
  auto blocker = background.parent_path() / "not-a-folder";
  std::ofstream(blocker) << "a file";
  std::optional<std::filesystem::path> applications;
  if (c.entry_blocked) applications = blocker / "applications";
  *app->state<commands::AuthState>().pending_verifier.lock() = std::string(64, 'c');
  auto links = deep_link({"quarn-staging", "quarn-staging://auth?code=x"}, applications);
  auto result = setup(links);
  ASSERT_FALSE(result);
  if (c.entry_blocked) {
    EXPECT_EQ(result.error(), links->register_scheme("quarn-staging").error());
  } else {
    EXPECT_EQ(result.error(), "xdg-mime default failed: exit status: 1 "
                              "(xdg-mime: cannot set the default for x-scheme-handler/quarn-staging)");
  }
  EXPECT_TRUE(app->state<commands::AuthState>().pending_verifier.lock()->has_value());
}

INSTANTIATE_TEST_SUITE_P(Setup, SchemeRegistration,
                         testing::Values(FailedRegistration{"EntryCannotBeWritten", true, false},
                                         FailedRegistration{"XdgMimeFails", false, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Setup, ABaseUrlThatFormsNoDesktopUrlStopsBeforeAnyWindow) {
  auto result = [&] {
    test::ScopedEnv url("QUARN_DESKTOP_URL", "::no url");
    return setup(deep_link({"quarn-staging"}));
  }();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), R"(invalid QUARN_DESKTOP_URL "::no url": )" + base::Url::parse("::no url/desktop").error() +
                                "; it takes an absolute URL such as https://host:port");
  EXPECT_TRUE(platform->windows().empty());
}

}  // namespace
}  // namespace quarn::app
