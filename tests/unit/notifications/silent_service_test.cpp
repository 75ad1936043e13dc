// A notification service that never answers Notify (a hung desktop daemon) against the program's
// task runtime: the sends cost no thread, so the shell's own work and other calls keep their
// pace, and each send is answered once its time is up.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/runtime.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_tray/status_loop.hpp"
#include "notification_world.hpp"
#include "notifications/commands.hpp"
#include "probe_platform.hpp"

namespace quarn::notifications {
namespace {

using test::eventually;
using test::NotificationWorld;

// Counts what the tray's loop sets as its status line.
class CountingView : public local_tray::TrayView {
 public:
  void set_status_text(const std::string&) override { ++refreshes; }
  void set_tooltip(const std::string&) override {}
  void set_quit_text(const std::string&) override {}
  void set_quit_enabled(bool) override {}
  std::atomic<int> refreshes{0};
};

TEST(SilentService, SendsHoldNoThreadAndEachIsAnsweredWhenItsTimeIsUp) {
  constexpr int kSends = 60;
  NotificationWorld world;
  world.go_silent();
  NotificationClient client(world.address());
  auto platform = std::make_shared<test::ProbePlatform>();
  shell::App app(platform);
  app.manage(std::make_shared<lifecycle::LocalTrayState>());
  auto& runtime = base::Runtime::global();

  std::mutex mutex;
  std::vector<base::Status> answers;
  for (int i = 0; i < kSends; ++i) {
    // As the router starts the command: a task on the workers.
    runtime.spawn([&, app, i] {
      send_through(client, app, "t" + std::to_string(i), "b", std::nullopt, [&](base::Status sent) {
        std::lock_guard<std::mutex> hold(mutex);
        answers.push_back(std::move(sent));
      });
    });
  }
  ASSERT_TRUE(eventually([&] { return world.calls().size() == kSends; }));

  // With every send waiting for the service, the tray refreshes twice (the pause between them
  // included) and the permission call is answered.
  auto view = std::make_shared<CountingView>();
  local_tray::status_loop(app, view, local_tray::runtime_pause(),
                          [](const shell::App&) -> base::Result<local_runner::LocalSummary> {
                            return local_runner::LocalSummary{};
                          });
  auto permission = runtime.task([app] { return desktop_notification_permission(app, true); });
  ASSERT_TRUE(eventually([&] { return view->refreshes.load() >= 2; })) << view->refreshes.load();
  auto granted = permission.get();
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, base::Json("granted"));
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_TRUE(answers.empty()) << "a send was answered before the service or its time-out";
  }
  EXPECT_EQ(runtime.blocking_threads(base::Runtime::Lane::Calls), 0u);

  // Each send gets an answer, an error, and none is left waiting.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return answers.size() == kSends;
  }, std::chrono::seconds(60)));
  std::lock_guard<std::mutex> hold(mutex);
  for (const auto& sent : answers) EXPECT_FALSE(sent);
}

TEST(SilentService, NotifyIsWaitedForNoLongerThanTheClientsTimeOut) {
  EXPECT_LE(kNotifyTimeout, std::chrono::seconds(10));
  NotificationWorld world;
  world.go_silent();
  NotificationClient client(world.address(), std::chrono::milliseconds(200));
  auto shown = test::show_now(client, notification_for("t", "b", false));
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("Timeout"), std::string::npos) << shown.error();
  EXPECT_EQ(world.calls().size(), 1u);
}

}  // namespace
}  // namespace quarn::notifications
