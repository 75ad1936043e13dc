// The notification commands end to end below the page: the stand-in service on a bus of the
// test's own, windows whose answers each test sets, and the program's task runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "notification_world.hpp"
#include "notifications/commands.hpp"
#include "notifications/task.hpp"
#include "probe_platform.hpp"
#include "runtime_drains.hpp"

namespace quarn::notifications {
namespace {

using test::eventually;
using test::NotificationWorld;
using test::ProbePlatform;

// The page's answer to one send, made as the command makes it, on a worker, and awaited while
// this thread runs the UI jobs it asks for.
base::Status sent_through(NotificationClient& client, shell::App app, std::string title, std::string body,
                          std::optional<std::string> task) {
  // The callback shares ownership of the promise, so an answer that comes after this function has
  // given up still has somewhere valid to go.
  auto answer = std::make_shared<std::promise<base::Status>>();
  auto got = answer->get_future();
  // The strings are moved into the job, which outlives this call if the wait runs out; the client
  // is only referenced and so must live until the job is done.
  base::Runtime::global().spawn([&client, app = std::move(app), title = std::move(title), body = std::move(body),
                                 task = std::move(task), answer]() mutable {
    send_through(client, std::move(app), std::move(title), std::move(body), std::move(task),
                 [answer](base::Status sent) { answer->set_value(std::move(sent)); });
  });
  // A plain get() would block this thread, and a send that needs a UI job would then never finish.
  // Once arrives() reports true, get() returns at once.
  if (!test::arrives(got)) return base::fail("no answer in time");
  return got.get();
}

class NotificationSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removed again in TearDown, so the base URL does not leak into later tests of the same
    // process. The main window is put on the same origin, which makes a click route inside its
    // page instead of loading a new one.
    setenv("QUARN_DESKTOP_URL", "https://app.test", 1);
    main = platform->add("main", "https://app.test/desktop");
  }
  void TearDown() override { unsetenv("QUARN_DESKTOP_URL"); }

  base::Status send(std::string title, std::string body, std::optional<std::string> task) {
    return sent_through(client, app, std::move(title), std::move(body), std::move(task));
  }
  // The main window's evaluations and shows are made by jobs posted to the UI thread.
  bool main_shown(int times) {
    return eventually([&] { return main->shows == times; });
  }

  // The order of these members matters: the client's initializer reads the address of the world
  // above it, and the app's takes the platform. Destruction runs the other way, so the client is
  // gone before its bus is taken down.
  NotificationWorld world;
  NotificationClient client{world.address()};
  std::shared_ptr<ProbePlatform> platform = std::make_shared<ProbePlatform>();
  shell::App app{platform};
  std::shared_ptr<test::ProbeWindow> main;
};

TEST_F(NotificationSend, WithoutATaskPathShowsNoActionAndWaitsForNothing) {
  ASSERT_TRUE(send("Build done", "", std::nullopt));
  auto calls = world.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["appName"], "Quarn Staging");
  EXPECT_EQ(calls[0]["summary"], "Build done");
  EXPECT_EQ(calls[0]["body"], "");
  EXPECT_EQ(calls[0]["actions"], base::Json::array());
  // No action was offered, so there is no click to wait for.
  EXPECT_EQ(client.waiting(), 0u);
}

TEST_F(NotificationSend, TheIconIsTheExecutablesFileName) {
  ASSERT_TRUE(send("t", "b", std::nullopt));
  // This is the name of the test program itself, so renaming its build target means changing this
  // line.
  EXPECT_EQ(world.calls()[0]["appIcon"], "notifications_commands_test");
}

TEST_F(NotificationSend, TheDefaultActionOpensTheTaskInTheRunningPageAndShowsTheWindowWithTheToken) {
  ASSERT_TRUE(send("Needs you", "Task 9 waits for an answer", "/ws-1/tasks/task-9"));
  auto calls = world.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["actions"], base::Json::array({"default", "Open task"}));
  // The token is sent ahead of the action because the show that the click causes is expected to
  // carry it.
  world.token(calls[0]["id"], "activation-9");
  world.invoke(calls[0]["id"], "default");
  ASSERT_TRUE(main_shown(1));
  // The main window is on the base URL's origin, so the task is reached by a script and the list
  // of loaded URLs stays empty.
  EXPECT_EQ(main->scripts, std::vector<std::string>{navigation_script("/ws-1/tasks/task-9")});
  EXPECT_TRUE(main->navigated.empty());
  EXPECT_EQ(main->focus_tokens, std::vector<std::string>{"activation-9"});
}

TEST_F(NotificationSend, AnotherActionKeyOrAClosedNotificationOpensNothing) {
  ASSERT_TRUE(send("a", "b", "/ws/tasks/t1"));
  ASSERT_TRUE(send("a", "b", "/ws/tasks/t2"));
  auto calls = world.calls();
  // "Open task" is the label of the action, whose key is "default". Sending the label as the key
  // proves that the client matches on the key.
  world.invoke(calls[0]["id"], "Open task");
  world.close(calls[1]["id"]);
  // Both waits must have ended before the checks below can show that nothing was opened.
  ASSERT_TRUE(eventually([&] { return client.waiting() == 0; }));
  EXPECT_TRUE(main->scripts.empty());
  EXPECT_EQ(main->shows, 0);
}

TEST_F(NotificationSend, AnInvalidTaskPathIsAnsweredAndNothingIsShown) {
  // The empty string is a path that is present but invalid, unlike nullopt, which means a
  // notification without a task.
  for (const char* path : {"", "/ws/home/", "/ws/tasks/t?x=1", "ws/home"}) {
    EXPECT_EQ(send("a", "b", std::string(path)).error(), "invalid notification task path") << path;
  }
  EXPECT_EQ(world.calls().size(), 0u);
}

TEST_F(NotificationSend, ATaskAlreadyInFrontIsNotShownButAHomePageIs) {
  // The probe window answers focused, visible and not minimized unless told otherwise, so adding
  // it is enough to put the task in front. The trailing slash in its URL does not count as a
  // difference.
  auto task = platform->add("child-1", "https://app.test/ws/tasks/t1/");
  ASSERT_TRUE(send("a", "b", "/ws/tasks/t1"));
  EXPECT_EQ(world.calls().size(), 0u);
  EXPECT_EQ(client.waiting(), 0u);

  // This one changed answer takes the window out of the foreground, and the same send now reaches
  // the service.
  task->minimized_answer = true;
  ASSERT_TRUE(send("a", "b", "/ws/tasks/t1"));
  EXPECT_EQ(world.calls().size(), 1u);

  platform->add("child-2", "https://app.test/ws/home");
  ASSERT_TRUE(send("a", "b", "/ws/home"));
  EXPECT_EQ(world.calls().size(), 2u);
}

TEST_F(NotificationSend, AWaitThatFailsSaysSoOnStandardError) {
  ASSERT_TRUE(send("a", "b", "/ws/tasks/t1"));
  // The wait has to be in place before the service leaves, so that leaving is what ends it.
  ASSERT_TRUE(eventually([&] { return client.waiting() == 1; }));
  testing::internal::CaptureStderr();
  world.leave(false);
  ASSERT_TRUE(eventually([&] { return client.waiting() == 0; }));
  auto seen = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, "notification response failed: the notification service left the bus\n");
  EXPECT_EQ(main->shows, 0);
}

TEST_F(NotificationSend, WithNoServiceTheClientsTextIsTheAnswer) {
  // The fixture's own bus still has its service; this second, empty bus is the one the lonely
  // client connects to.
  NotificationWorld empty(/*with_service=*/false);
  NotificationClient lonely(empty.address());
  auto sent = sent_through(lonely, app, "a", "b", std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("org.freedesktop.Notifications"), std::string::npos) << sent.error();
}

// Pending waits hold no job of the task runtime: with many notifications waiting for the user,
// every queued and running job still comes to an end.
TEST_F(NotificationSend, PendingWaitsHoldNoRuntimeJobs) {
  constexpr std::size_t kCount = 20;
  for (std::size_t i = 1; i <= kCount; ++i) ASSERT_TRUE(send("a", "b", "/ws/tasks/t" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return client.waiting() == kCount; })) << client.waiting();
  EXPECT_TRUE(test::runtime_drains()) << "a job is still running";
  // The drain must not have come about by the waits ending: the 20 are still there afterwards.
  EXPECT_EQ(client.waiting(), kCount);
}

TEST(NotificationPermission, IsGrantedWhateverIsAsked) {
  shell::App app(std::make_shared<ProbePlatform>());
  for (bool request : {true, false}) EXPECT_EQ(desktop_notification_permission(app, request), base::Json("granted"));
}

}  // namespace
}  // namespace quarn::notifications
