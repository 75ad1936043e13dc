// A notification service that does not answer Notify (a hung or slow desktop daemon) against the
// program's task runtime: the sends cost no thread, so the shell's own work and other calls keep
// their pace, each send is answered once its time is up, and a late answer still counts.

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
#include "notifications/task.hpp"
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
  NotificationClient client(world.address(), std::chrono::seconds(10));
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

// A desktop daemon slower than ten seconds still shows the notification: the send waits as long
// as the bus does, and its answer still sets up the wait, so the click opens the task.
TEST(SilentService, ALateAnswerStillShowsTheNotificationAndItsClickOpensTheTask) {
  test::ScopedEnv base_url("QUARN_DESKTOP_URL", "https://app.test");
  NotificationWorld world;
  world.go_silent();
  NotificationClient client(world.address());
  auto platform = std::make_shared<test::ProbePlatform>();
  auto main = platform->add("main", "https://app.test/desktop");
  shell::App app(platform);
  app.manage(std::make_shared<lifecycle::LocalTrayState>());
  auto answer = std::make_shared<std::promise<base::Status>>();
  auto answered = answer->get_future();
  base::Runtime::global().spawn([&client, app, answer] {
    send_through(client, app, "t", "b", "/ws/tasks/t1", [answer](base::Status sent) { answer->set_value(sent); });
  });
  ASSERT_TRUE(eventually([&] { return world.calls().size() == 1u; }));
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(12)), std::future_status::timeout);
  world.answer_held();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto sent = answered.get();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] { return client.waiting() == 1u; }));
  world.invoke(world.calls()[0]["id"], "default");
  ASSERT_TRUE(eventually([&] { return main->shows == 1; }));
  EXPECT_EQ(main->scripts, std::vector<std::string>{navigation_script("/ws/tasks/t1")});
}

}  // namespace
}  // namespace quarn::notifications
