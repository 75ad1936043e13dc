// Start-up's setup hook on real windows: the hidden main window, its saved background, the
// launch reveal and the sign-in link the program was started with.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/auth_state.hpp"
#include "app/startup.hpp"
#include "app/web_settings.hpp"
#include "app/window_ready.hpp"
#include "base/runtime.hpp"
#include "http_server.hpp"
#include "local_runner/state.hpp"
#include "local_tray/quit_gate.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"
#include "updates/update_state.hpp"

namespace quarn {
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
    app->manage(std::make_shared<AuthState>());
    app->manage(std::make_shared<updates::DesktopUpdateState>());
    app->manage(std::make_shared<local_runner::LocalRunnerState>());
    app->manage(std::make_shared<local_tray::LocalTrayState>());
    app->manage(std::make_shared<LaunchReveal>());
    auto data = platform->local_data_dir();
    ASSERT_TRUE(data);
    std::filesystem::create_directories(*data);
    background = *data / "window-background";
    std::filesystem::remove(background);
  }
  void TearDown() override {
    if (platform) {
      if (auto main = platform->web_window("main")) main->destroy();
    }
    base::Runtime::global().drain();
    // Reveal timers still hold the handle; the platform must never be released on their thread.
    static auto* kept = new std::vector<shell::App>();
    if (app) kept->push_back(*app);
  }

  shell::DeepLink deep_link(std::vector<std::string> args, std::optional<std::filesystem::path> applications = {}) {
    shell::DeepLinkConfig config;
    config.product_name = "Quarn Staging";
    config.entry_name = "quarn-staging-test";
    config.schemes = {"quarn-staging"};
    config.applications_dir = std::move(applications);
    return shell::DeepLink(std::move(config), std::move(args));
  }

  std::shared_ptr<shell::WebWindow> main() { return platform->web_window("main"); }

  // What a failed wait for a page saw: the main window's current document and the requests.
  std::string page_state() {
    auto w = main();
    std::string seen = "committed " + (w ? "'" + w->url() + "'" : std::string("(no main window)")) + "; requests:";
    for (const auto& request : server().requests()) seen += " " + request.path;
    return seen;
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
};

TEST_F(Setup, BuildsTheMainWindowHiddenOnTheDesktopPageAndRevealsItAfterTheLoad) {
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup_shell(*app, links));
  ASSERT_TRUE(main());
  EXPECT_FALSE(visible());
  EXPECT_EQ(std::string(gtk_window_get_title(main()->gtk_window())), "Quarn Staging");
  ASSERT_TRUE(run_until([&] { return !server().requests_for("/desktop").empty(); }, "the desktop page request",
                        [&] { return page_state(); }, kColdStart));
  EXPECT_EQ(server().requests_for("/desktop")[0].headers["user-agent"], std::string(desktop_user_agent()));
  ASSERT_TRUE(run_until([&] { return visible(); }, "the reveal after the page load",
                        [&] { return "url " + main()->url(); }));
  EXPECT_FALSE(app->state<LaunchReveal>().pending.load());
}

TEST_F(Setup, RevealsAPageThatNeverFinishesLoadingFromTheSetupTimer) {
  server().hold("/desktop");
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup_shell(*app, links));
  ASSERT_TRUE(run_until([&] { return !server().requests_for("/desktop").empty(); }, "the desktop page request"));
  EXPECT_FALSE(visible());
  bool shown = run_until([&] { return visible(); }, "the reveal from the setup timer");
  server().release("/desktop");
  EXPECT_TRUE(shown);
}

TEST_F(Setup, StartsWithTheSavedBackgroundAndPaintsWhatThePageReports) {
  std::ofstream(background) << " #1E1E1E\n";
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup_shell(*app, links));
  auto start = view_background();
  EXPECT_NEAR(start.red, 0x1e / 255.0, 1e-6);
  EXPECT_NEAR(start.green, 0x1e / 255.0, 1e-6);
  EXPECT_NEAR(start.alpha, 1.0, 1e-6);

  ASSERT_TRUE(desktop_window_ready(*app, main(), "#336699"));
  auto painted = view_background();
  EXPECT_NEAR(painted.red, 0x33 / 255.0, 1e-6);
  EXPECT_NEAR(painted.blue, 0x99 / 255.0, 1e-6);
  EXPECT_TRUE(visible());
  std::ifstream in(background);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "#336699");
}

TEST_F(Setup, HandsTheLaunchLinkToTheSignInBeforeReturning) {
  *app->state<AuthState>().pending_verifier.lock() = std::string(64, 'b');
  auto links = deep_link({"quarn-staging", "quarn-staging://auth?code=c%201"});
  ASSERT_TRUE(setup_shell(*app, links));
  EXPECT_FALSE(app->state<AuthState>().pending_verifier.lock()->has_value());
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
  *app->state<AuthState>().pending_verifier.lock() = std::string(64, 'e');
  auto links = deep_link({"quarn-staging"});
  ASSERT_TRUE(setup_shell(*app, links));
  testing::AssertionResult held = run_until([&] { return server().requests_for("/desktop").size() > asked; },
                                             "the desktop page request", [&] { return page_state(); }, kColdStart);
  if (held) std::thread([&] { links.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=late"}); }).join();
  auto signed_in = [&] {
    for (const auto& request : server().requests_for("/api/desktop-auth/session"))
      if (request.query == "code=late&verifier=" + std::string(64, 'e')) return true;
    return false;
  };
  testing::AssertionResult sent = held ? run_until(signed_in, "the session request", [&] { return page_state(); })
                                        : testing::AssertionFailure() << "no link was handed over";
  server().release("/desktop");
  ASSERT_TRUE(held);
  ASSERT_TRUE(sent);
  const std::string session = server().url("/api/desktop-auth/session") + "?code=late&verifier=" + std::string(64, 'e');
  EXPECT_TRUE(run_until([&] { return main()->url() == session && !webkit_web_view_is_loading(main()->web_view()); },
                        "the main window settled on the session page", [&] { return page_state(); }));
}

TEST_F(Setup, AFailedSchemeRegistrationStopsBeforeTheLaunchLinks) {
  auto blocker = background.parent_path() / "not-a-folder";
  std::ofstream(blocker) << "a file";
  *app->state<AuthState>().pending_verifier.lock() = std::string(64, 'c');
  auto links = deep_link({"quarn-staging", "quarn-staging://auth?code=x"}, blocker / "applications");
  auto result = setup_shell(*app, links);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), links.register_scheme("quarn-staging").error());
  EXPECT_TRUE(app->state<AuthState>().pending_verifier.lock()->has_value());
}

TEST_F(Setup, ABaseUrlThatFormsNoDesktopUrlStopsBeforeAnyWindow) {
  std::string saved = std::getenv("QUARN_DESKTOP_URL");
  ::setenv("QUARN_DESKTOP_URL", "::no url", 1);
  auto links = deep_link({"quarn-staging"});
  auto result = setup_shell(*app, links);
  ::setenv("QUARN_DESKTOP_URL", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), R"(invalid QUARN_DESKTOP_URL "::no url": )" + base::Url::parse("::no url/desktop").error());
  EXPECT_TRUE(platform->windows().empty());
}

}  // namespace
}  // namespace quarn
