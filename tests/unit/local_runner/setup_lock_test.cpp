// Every flow that configures, supervises or stops runners waits for the setup lock before its
// first runner run and keeps it until it answers.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "command_fixture.hpp"
#include "local_runner/summary.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using test::kWs;
using test::show;

// How long something that must not happen is given to happen. A flow that ignored the lock
// runs its runner well within it on an idle machine; a busy one can only hide the fault.
constexpr auto kGrace = 500ms;

constexpr char kCode[] = "Qz3-x_7aLm9PqR2sT4uV6wX8yZ0bC1dE5fG7hJ9kL0n";
constexpr char kOtherWorkspace[] = "0a1b2c3d-0000-4000-8000-0000000000bb";
const Json kIdle = Json{{"stdout", R"({"activeTaskId":null,"connected":true})"}};

// Jumps 15 s at every sleep, so a sign-in's 45 s wait for the runner takes a few polls; the
// first sleep runs `during_wait` on the waiting thread first.
class JumpingClock : public test::ManualClock {
 public:
  void sleep_for(Duration) const override {
    std::function<void()> first;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      first = std::exchange(during_wait, nullptr);
    }
    if (first) first();
    ManualClock::sleep_for(15s);
  }
  mutable std::function<void()> during_wait;

 private:
  mutable std::mutex mutex_;
};

class SetupLock : public test::RunnerCommand {
 protected:
  using Answer = std::future<std::string>;

  // Every run the fake runner logged in dir, whatever its subcommand.
  static std::size_t runs_in(const fs::path& dir) {
    std::stringstream lines(test::read_file(dir / "fake-runner.log").value_or(""));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }
  static bool answered_within(Answer& answer, std::chrono::milliseconds limit) {
    return answer.wait_for(limit) == std::future_status::ready;
  }
  Answer status_of(const std::string& workspace) {
    return std::async(std::launch::async, [this, workspace] {
      return show(local_runner_status(app_, main_, *state_, workspace, std::nullopt));
    });
  }
  Answer choose(ChooseProject choice) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    local_runner_choose_project(app_, main_, *state_, kWs, std::move(choice),
                                [promise](base::Result<Json> result) { promise->set_value(show(result)); });
    return answer;
  }
};

TEST_F(SetupLock, EveryFlowWaitsForItBeforeItsFirstRunAndAnswersOnlyAfterIt) {
  const fs::path dir = root() / kWs;
  // The sign-in runs on a clock of its own behind the same lock; see the next test.
  JumpingClock jumping;
  LocalRunnerState signing(jumping);
  signing.setup_lock = state_->setup_lock;

  struct Case {
    std::string name;
    Json steering;
    std::function<Answer()> start;
    std::string answer;
  } cases[] = {
      {"status", answering({{"connected", true}}),
       [&] { return status_of(kWs); },
       R"(value {"available":true,"capabilities":[],"connected":true,"error":null,"recovering":false,"revoked":false,"runnerId":null})"},
      {"summary", answering({{"connected", true}}),
       [&] {
         return std::async(std::launch::async, [&] {
           auto summary = local_summary(app_);
           if (!summary) return "error " + summary.error();
           return std::to_string(summary->connections) + " " + std::to_string(summary->active_tasks) + " " +
                  std::to_string(summary->connected);
         });
       },
       "1 0 1"},
      {"connect", answering({{"connected", true}}),
       [&] {
         return std::async(std::launch::async,
                           [&] { return show(local_runner_connect(app_, main_, *state_, kWs, std::nullopt, kCode)); });
       },
       R"(value {"connected":true,"runnerId":"fake-runner-id"})"},
      {"prepare", answering({{"connected", true}}),
       [&] {
         return std::async(std::launch::async,
                           [&] { return show(local_runner_prepare(app_, main_, *state_, kWs, std::nullopt)); });
       },
       R"(value {"connected":true,"origin":"https://app.example.test","workspaceId":")" + std::string(kWs) + R"("})"},
      {"disconnect", answering({{"connected", true}}),
       [&] {
         return std::async(std::launch::async, [&] { return show(local_runner_disconnect(app_, main_, *state_, kWs)); });
       },
       R"(value {"connected":false})"},
      // The runner keeps answering after `stop`: the whole 45 s wait runs.
      {"login", Json{{"status", kIdle}},
       [&] {
         return std::async(std::launch::async,
                           [&] { return show(local_runner_login(app_, main_, signing, kWs, std::nullopt, "codex")); });
       },
       "error The local runner is still stopping. Try again shortly."},
      {"scratch configure", Json::object(),
       [&] {
         ChooseProject scratch;
         scratch.scratch = true;
         return choose(scratch);
       },
       R"(value {"ok":true,"subcommand":"configure"})"},
      {"project configure", Json::object(),
       [&] {
         ChooseProject load;
         load.load_only = true;
         auto stored = Json::parse(choose(load).get().substr(std::string("value ").size()));
         ChooseProject configure;
         configure.selection = stored["selection"].get<std::string>();
         return choose(configure);
       },
       R"(value {"ok":true,"subcommand":"configure"})"},
  };
  for (auto& c : cases) {
    fs::remove_all(dir);
    connect(kWs, Json{{"workspaceId", kWs}, {"projects", {{{"repositories", {{{"path", "/src/one"}}}}}}}}, c.steering);

    std::optional<base::PoisonableLock::Guard> held(state_->setup_lock->lock());
    Answer answer = c.start();
    EXPECT_FALSE(answered_within(answer, kGrace)) << c.name << " answered while the lock was held: " << answer.get();
    EXPECT_EQ(runs_in(dir), 0u) << c.name << " ran the runner while the lock was held";
    held.reset();
    ASSERT_TRUE(answered_within(answer, 60s)) << c.name;
    EXPECT_EQ(answer.get(), c.answer) << c.name;
    EXPECT_GT(runs_in(dir), 0u) << c.name;
    test::end_children(processes());
  }
}

TEST_F(SetupLock, ASignInHoldsItThroughItsWaitForTheRunnerToStop) {
  JumpingClock jumping;
  LocalRunnerState signing(jumping);
  signing.setup_lock = state_->setup_lock;
  connect(kWs, Json{{"workspaceId", kWs}}, Json{{"status", kIdle}});
  const fs::path other = connect(kOtherWorkspace, Json{{"workspaceId", kOtherWorkspace}}, answering({{"connected", true}}));

  // Halfway through the wait, a status read of another workspace must queue behind the sign-in.
  std::optional<Answer> queued;
  bool waited_at_the_lock = false;
  jumping.during_wait = [&] {
    queued = status_of(kOtherWorkspace);
    waited_at_the_lock = !answered_within(*queued, kGrace) && runs_in(other) == 0;
  };
  EXPECT_EQ(show(local_runner_login(app_, main_, signing, kWs, std::nullopt, "codex")),
            "error The local runner is still stopping. Try again shortly.");
  ASSERT_TRUE(queued.has_value()) << "the sign-in never waited";
  EXPECT_TRUE(waited_at_the_lock) << "a status read ran during the sign-in's wait";
  ASSERT_TRUE(answered_within(*queued, 60s));
  EXPECT_EQ(queued->get(), R"(value {"available":true,"capabilities":[],"connected":true,"error":null,)"
                           R"("recovering":false,"revoked":false,"runnerId":null})");
}

}  // namespace
}  // namespace quarn::local_runner
