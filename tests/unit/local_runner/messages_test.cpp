/*
 * Sends interrupt and wake to a runner and checks which of two routes the message took: a line in
 * the stdin of a daemon this process started, or a one-shot runner subcommand. The fixture sets up
 * a connection with or without such a daemon and calls the commands directly. The routes are told
 * apart by the answer, by the stdin log in the connection directory, and by the recorded
 * subcommand runs.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::kWs;

// 36 bytes, with characters JSON must escape.
const std::string kJob = std::string("job \"7\" \\ ") + std::string(26, 'x');
// The same id as JSON text: two quotes and one backslash each gain an escape byte, and two
// enclosing quotes are added, so 36 bytes become 41.
const std::string kJobJson = R"("job \"7\" \\ )" + std::string(26, 'x') + "\"";
const Json kAccepted = Json{{"accepted", true}};

class DaemonMessages : public test::RunnerCommand {
 protected:
  base::Result<Json> interrupt(const std::string& job, OptText environment = std::nullopt) {
    return local_runner_interrupt(app_, main_, *state_, kWs, std::move(environment), job);
  }
  base::Result<Json> wake() { return local_runner_wake(app_, main_, *state_, kWs, std::nullopt); }

  // A connection whose daemon this shell started; it records its stdin.
  fs::path with_own_daemon(Json steering = Json::object()) {
    // update works on top-level keys, so a key in steering replaces the whole value under that key
    // in the base.
    Json base = unreachable();
    base.update(steering);
    fs::path dir = connect(kWs, Json{{"workspaceId", kWs}}, base);
    auto started = ensure_daemon(runtime(), dir, processes());
    // EXPECT and not ASSERT: an ASSERT leaves with a bare return, which does not compile in a
    // function that returns a path.
    EXPECT_EQ(started, (base::Result<std::optional<Json>>(std::nullopt)));
    EXPECT_TRUE(has_child(dir));
    return dir;
  }
  // Clearing the map matters as much as ending the processes: a child that has ended stays listed,
  // and its pipe would still be tried first.
  void end_children_and_forget() {
    test::end_children(processes());
    processes().children.lock()->clear();
  }
  static std::string daemon_input(const fs::path& dir) { return test::read_file(dir / "fake-runner.stdin.log").value_or(""); }
};

TEST_F(DaemonMessages, OwnDaemonGetsOneSortedLinePerMessage) {
  fs::path dir = with_own_daemon();
  EXPECT_EQ(interrupt(kJob), kAccepted);
  EXPECT_EQ(wake(), kAccepted);
  const std::string expected = R"({"jobId":)" + kJobJson + R"(,"type":"interrupt"})" + "\n" + R"({"type":"wake"})" + "\n";
  // Another process writes the log, so it is polled. Comparing the whole text proves the order,
  // the line ends and that nothing else was sent.
  EXPECT_TRUE(test::eventually([&] { return daemon_input(dir) == expected; })) << "the daemon read: " << daemon_input(dir);
  EXPECT_TRUE(test::runner_runs(dir, "interrupt").empty());
  EXPECT_TRUE(test::runner_runs(dir, "wake").empty());
}

TEST_F(DaemonMessages, WithoutOwnDaemonTheSubcommandAnswers) {
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}},
                         Json{{"interrupt", {{"stdout", R"({"interrupted":true})"}}}, {"wake", {{"stdout", "[1]"}}}});
  EXPECT_EQ(interrupt(kJob), (Json{{"interrupted", true}}));
  EXPECT_EQ(wake(), Json::array({1}));
  auto interrupts = test::runner_runs(dir, "interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(test::unhex(interrupts[0]["stdinHex"]), R"({"jobId":)" + kJobJson + "}") << "no type is sent";
  auto wakes = test::runner_runs(dir, "wake");
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0]["stdinHex"], "");

  // A failing subcommand turns its stderr into the error text.
  steer(dir, Json{{"wake", {{"exitCode", 1}, {"stderr", "not now"}}}});
  auto failed = wake();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "not now");
}

TEST_F(DaemonMessages, EndedDaemonFallsBackToTheSubcommand) {
  fs::path dir = with_own_daemon();
  steer(dir, Json{{"daemon", {{"exit", 0}}}, {"interrupt", {{"stdout", R"({"via":"subcommand"})"}}}});
  // The outer value says that asking for the status worked, the inner one that the child has
  // ended. The message must wait for that, because a live daemon could still take the line.
  ASSERT_TRUE(test::eventually([&] {
    auto children = processes().children.lock();
    auto status = children->at(dir.string()).try_wait();
    return status && status->has_value();
  })) << "the daemon did not end";

  // The write meets a broken pipe; this process lives on and the runner is asked instead.
  EXPECT_EQ(interrupt(kJob), (Json{{"via", "subcommand"}}));
  EXPECT_EQ(test::runner_runs(dir, "interrupt").size(), 1u);
  EXPECT_TRUE(has_child(dir)) << "the ended child stays listed";
}

TEST_F(DaemonMessages, JobIdIsMeasuredInBytesBeforeAnyLookup) {
  // The last id has 36 characters but 37 bytes, since its first letter takes two, so counting
  // characters would wrongly let it through.
  for (const std::string& job : {std::string(35, 'j'), std::string(37, 'j'), std::string(), "\xc3\xa9" + std::string(35, 'j')}) {
    auto answer = interrupt(job);
    ASSERT_FALSE(answer) << job.size() << " bytes";
    EXPECT_EQ(answer.error(), "Invalid job") << job.size() << " bytes";
  }
  // This must stand before connect, which makes the directory.
  EXPECT_FALSE(fs::exists(root())) << "no directory is looked up or made";

  // Any 36 bytes pass, spaces included.
  fs::path dir = connect(kWs);
  const std::string spaces(36, ' ');
  ASSERT_TRUE(interrupt(spaces));
  auto runs = test::runner_runs(dir, "interrupt");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(test::unhex(runs[0]["stdinHex"]), R"({"jobId":")" + spaces + R"("})");
}

TEST_F(DaemonMessages, MissingConnectionAnswersBeforeTheChildrenLock) {
  // With the lock poisoned from the start, the first answer shows that the connection is looked up
  // earlier; once connected, the same call gets as far as the lock and reports it.
  test::poison(processes().children);
  auto answer = interrupt(kJob, "env-1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kProjectNotConnected);

  connect(kWs);
  for (auto refused : {interrupt(kJob), wake()}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Local runner state is unavailable");
  }
}

TEST_F(DaemonMessages, DirectoryOutsideUtf8IsRefused) {
  platform_->data_dir = temp_.path() / "data\xff";
  for (auto refused : {interrupt(kJob), wake()}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid connection directory");
  }
}

TEST_F(DaemonMessages, MissingRunnerIsToldOnlyWhenTheDaemonCannotBeTold) {
  // The daemon has to start while the runner is still there. Writing to its pipe needs no runner
  // file, so wake is accepted until the child is gone.
  fs::path dir = with_own_daemon();
  remove_runner();
  EXPECT_EQ(wake(), kAccepted);
  end_children_and_forget();
  auto answer = wake();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kRunnerNotIncluded);
}

}  // namespace
}  // namespace quarn::local_runner
