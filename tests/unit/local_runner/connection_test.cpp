/*
 * Tests the runner's connect, prepare and disconnect commands against a fake runner, checking both
 * the answer each gives and what is left on disk, in the process table and in the runner's own
 * records. The fixture wraps each command so that a test supplies only what varies. A test usually
 * steers the fake through its connection directory, calls a command, then reads back the logged
 * `configure` and `status` runs. Setting `quitting` makes supervision fail with a known text,
 * which several tests use to tell whether a command got as far as supervising.
 */
#include <gtest/gtest.h>

#include "base/url.hpp"
#include "command_fixture.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::kWs;

// A made-up code; no assertion below prints it, only its digest or its masked form.
constexpr char kCode[] = "Qz3-x_7aLm9PqR2sT4uV6wX8yZ0bC1dE5fG7hJ9kL0n";
// Digest of kCode in lower-case hex, so the two constants must change together. The code's length
// of 43 matters too: the malformed cases and the masked form below are built on it.
constexpr char kCodeSha256[] = "c7884310a38934e6da30a9682de66a93fa374c474bdbb8526172e50282d585a1";

// Finds the code only in its plain form, so hex-logged text has to go through unhex before it is
// passed here.
bool mentions_code(const std::string& text) { return text.find(kCode) != std::string::npos; }

class ConnectionCommands : public test::RunnerCommand {
 protected:
  base::Result<Json> connect_call(const std::string& code, OptText environment = std::nullopt,
                                  const std::string& workspace = kWs) {
    return local_runner_connect(app_, main_, *state_, workspace, std::move(environment), code);
  }
  base::Result<Json> prepare(OptText environment = std::nullopt) {
    return local_runner_prepare(app_, main_, *state_, kWs, std::move(environment));
  }
  base::Result<Json> disconnect() { return local_runner_disconnect(app_, main_, *state_, kWs); }
  std::vector<Json> configure_runs(const fs::path& dir) { return test::runner_runs(dir, "configure"); }
  // Gives the standard input of the one `configure` run. With any other number of runs it gives
  // text such as "(2 runs)", so a comparison fails showing the count instead of indexing an empty
  // list.
  std::string configure_input(const fs::path& dir) {
    auto runs = configure_runs(dir);
    return runs.size() == 1 ? test::unhex(runs[0]["stdinHex"]) : "(" + std::to_string(runs.size()) + " runs)";
  }
};

// A code must be 43 bytes from a restricted ASCII alphabet. The cases cover 42 and 44 bytes, then
// 43 bytes ending in a character outside the alphabet. The last two accented cases separate bytes
// from characters: 41 + 2 is 43 bytes but 42 characters, and 42 + 2 is 43 characters but 44 bytes.
TEST_F(ConnectionCommands, MalformedCodeIsRefusedBeforeAnythingRuns) {
  const std::string valid(kCode);
  const std::string cases[] = {
      valid.substr(0, 42),
      valid + "A",
      valid.substr(0, 42) + "=",
      valid.substr(0, 42) + "+",
      valid.substr(0, 42) + "/",
      valid.substr(0, 42) + " ",
      valid.substr(0, 41) + "\xc3\xa9",  // 43 bytes, one of them not ASCII
      valid.substr(0, 42) + "\xc3\xa9",  // 43 characters
      "",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto answer = connect_call(cases[i]);
    ASSERT_FALSE(answer) << "case " << i;
    EXPECT_EQ(answer.error(), "Invalid connection code") << "case " << i;
  }
  EXPECT_FALSE(fs::exists(root())) << "no directory is made and no runner runs";

  // The caller is judged first.
  auto child = std::make_shared<test::FakeWindow>("child-1f", std::string(test::kBase) + "/desktop");
  // "short" would itself be refused as an invalid code, so getting the window's error instead
  // proves the order of the two checks.
  auto refused = local_runner_connect(app_, child, *state_, kWs, std::nullopt, "short");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Local projects can only be managed from the main Quarn window");
}

TEST_F(ConnectionCommands, ConnectHandsTheCodeOnStdinOnlyThenSupervises) {
  testing::internal::CaptureStderr();
  auto answer = connect_call(kCode);
  // Capture ends before the first assertion, because a failing ASSERT returns from the test and
  // would leave standard error captured.
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();

  fs::path dir = root() / kWs;
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(*answer, (Json{{"connected", true}, {"runnerId", "fake-runner-id"}})) << "the runner's answer, unchanged";
  // The fake records the code masked as 43 asterisks, so this shows the shape of the request and
  // the digest below shows its content.
  EXPECT_EQ(configure_input(dir), R"({"code":")" + std::string(43, '*') + R"(","type":"connect"})");
  auto runs = configure_runs(dir);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["codeSha256"], kCodeSha256) << "the runner got the code unchanged";
  // The fake's default status is healthy, so supervision read it and started nothing.
  EXPECT_EQ(test::runner_runs(dir, "status").size(), 1u) << "the daemon is supervised after configure";

  // The code is on no command line, in no environment, on no stderr and in no log.
  for (const auto& subcommand : {"configure", "status"}) {
    for (const Json& run : test::runner_runs(dir, subcommand)) {
      EXPECT_FALSE(mentions_code(test::unhex(run["cmdlineHex"]))) << subcommand << " command line";
      EXPECT_FALSE(mentions_code(test::unhex(run["environHex"]))) << subcommand << " environment";
    }
  }
  EXPECT_FALSE(mentions_code(stderr_text)) << "standard error";
  EXPECT_FALSE(mentions_code(test::read_file(dir / "runner.log").value_or(""))) << "runner.log";
  EXPECT_FALSE(mentions_code(test::read_file(dir / "fake-runner.log").value_or(""))) << "runner records";
}

TEST_F(ConnectionCommands, ConnectSupervisesWhateverTheRunnerAnswers) {
  // The fixture's connect writes the record exactly as given, so `workspaceId` has to be spelled
  // out. The failing status and the silent daemon leave supervision nothing to read, which forces
  // it to start a daemon.
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}},
                         Json{{"configure", {{"stdout", R"({"connected":false})"}}}, {"status", {{"exitCode", 1}}},
                              {"daemon", {{"control", "silent"}}}});
  auto answer = connect_call(kCode);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"connected", false}}));
  EXPECT_TRUE(has_child(dir)) << "a daemon is started even when the runner says it is not connected";

  // Stopping for a quit: configure still runs, and the command fails with supervision's text.
  processes().quitting = true;
  auto refused = connect_call(kCode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStoppingBeforeQuit);
  EXPECT_EQ(configure_runs(dir).size(), 2u);
}

TEST_F(ConnectionCommands, RunnerFailureIsTheAnswerAndNothingIsSupervised) {
  // The runner's stderr has spaces and a newline around it; the command's error is the trimmed
  // text. The absence of `status` runs shows that supervision was never reached.
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}},
                         Json{{"configure", {{"exitCode", 3}, {"stderr", "  code expired \n"}}}});
  auto answer = connect_call(kCode);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "code expired");
  EXPECT_TRUE(test::runner_runs(dir, "status").empty());
}

TEST_F(ConnectionCommands, EnvironmentSelectsAnExistingConnectionOnly) {
  auto connect_answer = connect_call(kCode, "env-1");
  ASSERT_FALSE(connect_answer);
  EXPECT_EQ(connect_answer.error(), kProjectNotConnected);
  auto prepare_answer = prepare("env-1");
  ASSERT_FALSE(prepare_answer);
  EXPECT_EQ(prepare_answer.error(), kProjectNotConnected);
  EXPECT_FALSE(fs::exists(root()));

  // The directory is named ...ee while its record names workspace ...0a, so it can be found only
  // through the record's contents, not by its name.
  fs::path dir = connect("0a1b2c3d-0000-4000-8000-0000000000ee",
                         Json{{"workspaceId", kWs}, {"projects", {{{"environmentId", "env-1"}}}}});
  ASSERT_TRUE(prepare("env-1"));
  EXPECT_EQ(configure_runs(dir).size(), 1u) << "the directory holding the environment is used";
  EXPECT_FALSE(fs::exists(root() / kWs));
}

TEST_F(ConnectionCommands, MissingRunnerFailsConnectAndPrepareBeforeAnyDirectory) {
  remove_runner();
  for (auto answer : {connect_call(kCode), prepare()}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kRunnerNotIncluded);
  }
  EXPECT_FALSE(fs::exists(root()));

  // Disconnect makes the directory first.
  auto answer = disconnect();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kRunnerNotIncluded);
  EXPECT_TRUE(fs::is_directory(root() / kWs));
  EXPECT_EQ(test::mode_of(root() / kWs), 0700u);
}

TEST_F(ConnectionCommands, PoisonedSetupLockFailsAllThreeAtOnce) {
  // Disconnect makes its directory even without a runner, so an absent root afterwards shows that
  // the lock is taken before any directory is made.
  test::poison(*state_->setup_lock);
  for (auto answer : {connect_call(kCode), prepare(), disconnect()}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Local setup is unavailable");
  }
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ConnectionCommands, PrepareSupervisesOnlyOnConnectedTrue) {
  // While stopping for a quit, supervision fails: only answers that lead to it fail the command.
  processes().quitting = true;
  // Only the JSON boolean true counts: the string "true", the number 1 and answers that are not
  // objects are passed back unchanged, without supervision.
  const char* unchanged[] = {R"({"connected":false})", R"({"connected":"true"})", R"({"connected":1})", R"({})",
                             "null", "[true]", R"("connected")"};
  fs::path dir = connect(kWs);
  for (const char* runner_answer : unchanged) {
    steer(dir, Json{{"configure", {{"stdout", runner_answer}}}});
    auto answer = prepare();
    ASSERT_TRUE(answer) << runner_answer << ": " << answer.error();
    EXPECT_EQ(*answer, Json::parse(runner_answer));
  }
  steer(dir, Json{{"configure", {{"stdout", R"({"connected":true,"x":1})"}}}});
  auto supervised = prepare();
  ASSERT_FALSE(supervised);
  EXPECT_EQ(supervised.error(), kStoppingBeforeQuit);
}

TEST_F(ConnectionCommands, PrepareSendsTheBaseUrlsOrigin) {
  struct Case {
    const char* base;
    const char* origin;
    const char* root;
  } cases[] = {
      {"https://app.example.test:443/desktop/", "https://app.example.test", "https___app.example.test"},
      {"http://localhost:3000/app?x=1", "http://localhost:3000", "http___localhost_3000"},
      {"http://[::1]:8080", "http://[::1]:8080", "http______1__8080"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env("QUARN_DESKTOP_URL", c.base);
    // The fixture's own window shows a page of kBase, so each case gets a window on its own base
    // URL.
    auto window = std::make_shared<test::FakeWindow>("main", std::string(c.base));
    auto answer = local_runner_prepare(app_, window, *state_, kWs, std::nullopt);
    ASSERT_TRUE(answer) << c.base << ": " << answer.error();
    fs::path dir = temp_.path() / "data" / "local-execution" / c.root / kWs;
    EXPECT_EQ(configure_input(dir), std::string(R"({"origin":")") + c.origin + R"(","type":"prepare","workspaceId":")" +
                                        kWs + R"("})")
        << c.base;
  }

  // A base URL that does not parse fails with the parser's text and runs nothing.
  test::ScopedEnv env("QUARN_DESKTOP_URL", "not a url");
  auto answer = prepare();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), base::Url::parse("not a url").error());
}

TEST_F(ConnectionCommands, DisconnectLeavesTheDaemonRunningButOutOfTheBackgroundSet) {
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}}, unreachable());
  // Supervision is called directly to start a daemon; an empty optional is success without a
  // readable status. The next assertion matters because the later check for absence from the
  // background set proves nothing unless the entry was there first.
  ASSERT_EQ(ensure_daemon(runtime(), dir, processes()), (base::Result<std::optional<Json>>(std::nullopt)));
  ASSERT_TRUE(in_background(dir.string()));

  auto answer = disconnect();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"connected", false}}));
  EXPECT_EQ(configure_input(dir), R"({"type":"disconnect"})");
  EXPECT_FALSE(in_background(dir.string()));
  auto children = processes().children.lock();
  ASSERT_TRUE(children->contains(dir.string()));
  // The outer result says whether the wait call worked, the inner optional holds an exit status.
  // Empty means the process is still running.
  auto running = children->at(dir.string()).try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "the daemon is not stopped by a disconnect";
}

// Without an environment, disconnect does not need an existing connection: it creates the
// workspace's private directory and still tells the runner.
TEST_F(ConnectionCommands, DisconnectOfAnUnconnectedWorkspaceConfiguresANewDirectory) {
  auto answer = disconnect();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(configure_input(root() / kWs), R"({"type":"disconnect"})");
  EXPECT_EQ(test::mode_of(root() / kWs), 0700u);
}

TEST_F(ConnectionCommands, DisconnectReportsABackgroundSetItCannotReach) {
  connect(kWs);
  // Only the background set is poisoned, so the setup lock and the `configure` run succeed and the
  // failure comes afterwards. The command then reports an error although the runner has already
  // been told to disconnect.
  test::poison(processes().background_dirs);
  auto answer = disconnect();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Local background activity is unavailable");
  EXPECT_EQ(configure_runs(root() / kWs).size(), 1u) << "configure ran before";
}

}  // namespace
}  // namespace quarn::local_runner
