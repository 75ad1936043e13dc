// The run loop: setup, run events, exit codes, restart and posting work to the UI thread.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "helpers.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

using gui_test::run_until;
using shell::RunEvent;

// One line per event: "ready", "close main", "exit? 3" (a request; "exit? -" without a code),
// "exit 3" (the final event), with " prevented" when the handler prevented it.
std::string describe(const RunEvent& event) {
  switch (event.kind()) {
    case RunEvent::Kind::Ready:
      return "ready";
    case RunEvent::Kind::CloseRequested:
      return "close " + event.label();
    case RunEvent::Kind::ExitRequested:
      return "exit? " + (event.exit_code() ? std::to_string(*event.exit_code()) : std::string("-"));
    case RunEvent::Kind::Exit:
      return "exit " + std::to_string(event.exit_code().value_or(-1));
  }
  return "?";
}

class ShellRun : public testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::GtkPlatform::create({"app.quarn.test.run", "<html></html>"});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    platform->set_run_event_handler([this](RunEvent& event) {
      if (decide) decide(event);
      log.push_back(describe(event) + (event.prevented() ? " prevented" : ""));
    });
    // A run that never ends fails the test instead of hanging it.
    watchdog = g_timeout_add_seconds(60, [](gpointer self) {
      auto* test = static_cast<ShellRun*>(self);
      test->log.push_back("watchdog");
      test->platform->exit_forced(99);
      test->watchdog = 0;
      return G_SOURCE_REMOVE;
    }, this);
  }

  void TearDown() override {
    if (watchdog) g_source_remove(watchdog);
  }

  base::Status build(const std::string& label) {
    auto built = platform->build_window({.label = label, .url = "about:blank"});
    if (!built) return std::unexpected(built.error());
    return {};
  }

  std::shared_ptr<shell::GtkPlatform> platform;
  std::function<void(RunEvent&)> decide;
  std::vector<std::string> log;
  guint watchdog = 0;
};

TEST_F(ShellRun, ExitRequestCanBeHeldUntilAllowed) {
  bool allowed = false;
  std::size_t windows_at_exit = 0;
  decide = [&](RunEvent& event) {
    if (event.kind() == RunEvent::Kind::ExitRequested && !allowed) {
      // What a quit gate does: hold the request, then allow it and ask again with the code.
      event.prevent();
      allowed = true;
      platform->exit(*event.exit_code());
    }
    if (event.kind() == RunEvent::Kind::Exit) windows_at_exit = platform->windows().size();
  };
  auto code = platform->run([&]() -> base::Status {
    log.push_back("setup");
    if (auto built = build("main"); !built) return built;
    platform->exit(3);
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"setup", "ready", "exit? 3 prevented", "exit? 3", "exit 3"}));
  EXPECT_EQ(windows_at_exit, 1u);  // the final event comes before the clean-up
  EXPECT_TRUE(platform->windows().empty());
}

TEST_F(ShellRun, SetupErrorStopsTheLoopUnchanged) {
  auto code = platform->run([&]() -> base::Status {
    if (auto built = build("main"); !built) return built;
    return base::fail("the step's own text");
  });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "the step's own text");
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_TRUE(platform->windows().empty());
}

TEST_F(ShellRun, LastWindowClosedAsksToExitWithoutCode) {
  int closes = 0;
  // The first close is prevented and asked again; the second goes ahead and leaves no window.
  decide = [&](RunEvent& event) {
    if (event.kind() == RunEvent::Kind::CloseRequested && ++closes == 1) {
      event.prevent();
      platform->post_ui([this] { (void)platform->window("main")->close(); });
    }
  };
  auto code = platform->run([&]() -> base::Status {
    if (auto built = build("main"); !built) return built;
    return platform->window("main")->close();
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"ready", "close main prevented", "close main", "exit? -", "exit 0"}));
}

TEST_F(ShellRun, ForcedExitRaisesNoRequest) {
  decide = [](RunEvent& event) { event.prevent(); };  // would hold any request
  auto code = platform->run([&]() -> base::Status {
    platform->exit_forced(5);
    return {};
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 5);
  EXPECT_EQ(log, (std::vector<std::string>{"ready", "exit 5"}));
}

// A setup that finishes on another thread: the loop runs meanwhile, but windows stay hidden
// (one built visible, one asked to show) until it has succeeded; then they show and Ready comes.
TEST_F(ShellRun, ASetupReportingLaterHoldsShowsAndReadyUntilItSucceeds) {
  std::vector<std::string> shown;
  auto watch = [&](const std::string& label) {
    g_signal_connect(platform->web_window(label)->gtk_window(), "show",
                     G_CALLBACK(+[](GtkWidget*, gpointer seen) { static_cast<std::vector<std::string>*>(seen)->push_back("shown"); }),
                     &shown);
  };
  decide = [&](RunEvent& event) {
    if (event.kind() != RunEvent::Kind::Ready) return;
    log.push_back("visible at ready: " + std::to_string(*platform->window("main")->is_visible()) +
                  std::to_string(*platform->window("child")->is_visible()));
    platform->exit_forced(0);
  };
  std::thread reporter;
  auto code = platform->run([&](shell::GtkPlatform::SetupDone done) {
    ASSERT_TRUE(platform->build_window({.label = "main", .url = "about:blank", .visible = false}));
    ASSERT_TRUE(platform->build_window({.label = "child", .url = "about:blank"}));
    watch("main");
    watch("child");
    (void)platform->window("main")->show();
    log.push_back("setup returned");
    platform->post_ui([&, done] {
      log.push_back("loop runs, " + std::to_string(shown.size()) + " shown");
      reporter = std::thread([done] { done({}); });
    });
  });
  reporter.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(log, (std::vector<std::string>{"setup returned", "loop runs, 0 shown", "visible at ready: 11", "ready",
                                           "exit 0"}));
  EXPECT_EQ(shown.size(), 2u);
}

TEST_F(ShellRun, ASetupFailingLaterStopsTheLoopWithNoWindowShown) {
  bool shown = false;
  std::thread reporter;
  auto code = platform->run([&](shell::GtkPlatform::SetupDone done) {
    ASSERT_TRUE(platform->build_window({.label = "main", .url = "about:blank"}));
    g_signal_connect(platform->web_window("main")->gtk_window(), "show",
                     G_CALLBACK(+[](GtkWidget*, gpointer seen) { *static_cast<bool*>(seen) = true; }), &shown);
    platform->post_ui([&, done] {
      (void)platform->window("main")->show();
      reporter = std::thread([done] {
        done(base::fail("the step's own text"));
        done({});  // only the first report counts
      });
    });
  });
  reporter.join();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "the step's own text");
  EXPECT_FALSE(shown);
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_TRUE(platform->windows().empty());
}

TEST_F(ShellRun, PostedWorkRunsOnTheUiThreadOnly) {
  const auto ui = std::this_thread::get_id();
  std::optional<std::thread::id> direct, runtime;
  // The loop is not iterating while the worker posts: the jobs must wait for it, not run there.
  std::thread([&] {
    platform->post_ui([&] { direct = std::this_thread::get_id(); });
    base::Runtime::global().post_ui([&] { runtime = std::this_thread::get_id(); });
  }).join();
  EXPECT_FALSE(direct.has_value());
  EXPECT_FALSE(runtime.has_value());
  ASSERT_TRUE(run_until([&] { return direct && runtime; }, "both posted jobs"));
  EXPECT_EQ(*direct, ui);
  EXPECT_EQ(*runtime, ui);

  // Posting from the UI thread queues too.
  bool ran = false;
  platform->post_ui([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(run_until([&] { return ran; }, "the job posted from the UI thread"));
}

TEST(ShellRestart, StartsTheProgramAgainInTheSameProcess) {
  test::TempDir dir;
  const auto marker = (dir.path() / "starts").string();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(QUARN_RESTART_HELPER, QUARN_RESTART_HELPER, marker.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  std::ifstream in(marker);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string me = std::to_string(child) + " 2";
  EXPECT_EQ(lines, (std::vector<std::string>{me, me}));
}

}  // namespace
}  // namespace quarn
