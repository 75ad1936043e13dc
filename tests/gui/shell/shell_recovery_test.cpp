// The shell's error page in a real window: what it shows of the address that failed, where its
// links lead, which loads come back by themselves, and the refusals the engine makes without a
// failed load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

using gui_test::eval_json;
using gui_test::eval_until;
using gui_test::run_until;

// A loopback port that takes each connection and ends it at once, as a server on its way up
// does: every load there fails, and each try is counted.
class ClosingPort {
 public:
  ClosingPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        ++connections_;
        ::close(connection);
      }
    });
  }
  ~ClosingPort() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  unsigned port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class ShellRecovery : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv("QUARN_DESKTOP_URL"); }

  void start(const std::string& app_url) {
    auto made = shell::GtkPlatform::create({"app.quarn.test.recovery", "<html>fallback</html>", app_url});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    platform->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
  }

  std::shared_ptr<shell::WebWindow> open(const std::string& url) {
    auto built = platform->build_window({.label = "main", .url = url, .title = "recovery", .inner_size = std::nullopt,
                                         .min_inner_size = std::nullopt, .visible = true, .user_agent = std::nullopt,
                                         .init_scripts = {}, .on_page_load = nullptr, .window_background = std::nullopt,
                                         .webview_background = std::nullopt});
    EXPECT_TRUE(built) << built.error();
    return platform->web_window("main");
  }

  // Waits for the shell's error page, heading and all; the page's whole markup.
  std::string error_page(shell::WebWindow& window) {
    EXPECT_TRUE(run_until([&] { return window.url() == "about:blank"; }, "the error page to commit",
                          [&] { return window.url(); }));
    EXPECT_TRUE(eval_until(window, "!!document.querySelector('h1')", "true"));
    auto html = eval_json(window, "document.documentElement.outerHTML");
    EXPECT_TRUE(html) << html.error();
    return html ? base::Json::parse(*html).get<std::string>() : std::string();
  }

  static std::string text_of(shell::WebWindow& window, const std::string& selector) {
    auto got = eval_json(window, "(document.querySelector('" + selector + "') || {}).textContent || null");
    return got ? *got : got.error();
  }

  // Marks the page that shows, so that fresh_error_page knows it from the next one.
  static void click(shell::WebWindow& window, const std::string& id) {
    ASSERT_TRUE(eval_json(window, "document.body.dataset.clicked = 1; document.getElementById('" + id + "').click(); null"));
  }

  // The error page that replaced the one clicked on.
  std::string fresh_error_page(shell::WebWindow& window) {
    EXPECT_TRUE(eval_until(window, "!!document.querySelector('h1') && !document.body.dataset.clicked", "true"));
    return error_page(window);
  }

  // Lets the loop run for a while, as a person would wait.
  static void wait_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, "the wait", nullptr, span * 2);
  }

  std::shared_ptr<shell::GtkPlatform> platform;
};

TEST_F(ShellRecovery, TheErrorPageHoldsNoPartOfAPasswordAndTryAgainStillCarriesIt) {
  ClosingPort down;
  const std::string hostport = "127.0.0.1:" + std::to_string(down.port());
  const std::string app = "http://bob:S3cretPW@" + hostport;
  ::setenv("QUARN_DESKTOP_URL", app.c_str(), 1);
  start(app);
  auto window = open(app + "/desktop");
  ASSERT_TRUE(window);
  std::string html = error_page(*window);
  EXPECT_EQ(html.find("S3cretPW"), std::string::npos) << html;
  EXPECT_EQ(html.find("bob"), std::string::npos) << html;
  EXPECT_EQ(text_of(*window, ".url"), "\"http://" + hostport + "/desktop\"");
  EXPECT_EQ(text_of(*window, "h1"), "\"Quarn Staging cannot reach " + hostport + "\"");

  // The shell, not the page, knows what to load again.
  const int before = down.connections();
  click(*window, "retry");
  EXPECT_TRUE(run_until([&] { return down.connections() > before; }, "the load that Try again makes"));
  html = fresh_error_page(*window);
  EXPECT_EQ(html.find("S3cretPW"), std::string::npos) << html;
}

TEST_F(ShellRecovery, APageOutsideTheApplicationWaitsForAPersonAndLeadsBack) {
  gui_test::HttpServer app;
  app.serve("/desktop", "<!doctype html><title>desktop</title><p>desktop</p>");
  ClosingPort down;
  start(app.origin());
  auto window = open(app.url("/desktop"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(run_until([&] { return window->url() == app.url("/desktop"); }, "the application's page"));
  // Another origin, as a page of it sends the window there.
  const std::string foreign = "http://localhost:" + std::to_string(down.port()) + "/landing";
  ASSERT_TRUE(window->navigate(foreign));
  error_page(*window);
  EXPECT_EQ(text_of(*window, ".url"), "\"" + foreign + "\"");
  EXPECT_EQ(text_of(*window, "#retry"), "\"Try again\"");
  EXPECT_EQ(text_of(*window, "#back"), "\"Back to Quarn Staging\"");

  // The application's own origin would have been tried again 5 s after the failure.
  const int tried = down.connections();
  wait_for(std::chrono::milliseconds(7000));
  EXPECT_EQ(down.connections(), tried) << "the page outside the application was tried again by itself";

  click(*window, "retry");
  EXPECT_TRUE(run_until([&] { return down.connections() > tried; }, "the load that Try again makes"));
  fresh_error_page(*window);
  click(*window, "back");
  EXPECT_TRUE(run_until([&] { return window->url() == app.url("/desktop"); }, "the way back to the application",
                        [&] { return window->url(); }));
}

// Neither fails the load as a network error does: the engine commits an empty page for a port it
// refuses, and shows a page of its own for a scheme it does not load.
TEST_F(ShellRecovery, ARefusedPortOrSchemeGetsTheErrorPageWithTheEnginesReason) {
  struct Case {
    std::string app;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1", "Not allowed to use restricted network port"},
      {"https://localhost:6000", "Not allowed to use restricted network port"},
      {"ftp://127.0.0.1:2121", "FTP URLs are disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    start(c.app);
    auto window = open(c.app + "/desktop");
    ASSERT_TRUE(window);
    error_page(*window);
    EXPECT_EQ(text_of(*window, ".reason"), "\"" + c.reason + "\"");
    EXPECT_EQ(text_of(*window, ".url"), "\"" + c.app + "/desktop\"");
    window->close();
    platform.reset();
  }
}

}  // namespace
}  // namespace quarn
