/*
 * Runs `run_cli` against a fake runner and checks both sides of the exchange. A case steers the
 * fake through `fake-runner.json`, starts it with `run`, and compares the answer; `log` then tells
 * what the fake itself saw, such as its arguments, environment, input, descriptors and pid. The
 * cases cover the exact command line, how output becomes a value or an error, the size and time
 * limits, and that a stopped runner is also reaped. The steering file is replaced by each `steer`,
 * while the log keeps growing within a case.
 */
#include "local_runner/cli.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "base/process.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::ScopedEnv;
using test::TempDir;
using test::read_file;
using test::write_file;

// The shell ignores SIGPIPE; so does this program, or a write to a gone runner would end it.
const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

using test::split_nul;
using test::unhex;

// Signal 0 delivers nothing and only tests whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so ESRCH shows that the runner was reaped and not merely
// killed. Any other error, such as EPERM, counts as still there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path() / "connection";
    fs::create_directories(dir_);
    // CI installs Node.js; elsewhere a machine without it skips rather than fails.
    if (test::machine_node().empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no node on PATH";
      GTEST_SKIP() << "no node on PATH";
    }
    resources_ = test::make_resource_dir(temp_.path() / "resources");
    runtime_ = resources_ / "local-runner";
  }
  // Writes the whole file, so steps given for other subcommands by an earlier call are gone.
  void steer(const Json& steering) { write_file(dir_ / "fake-runner.json", steering.dump()); }
  // A missing log gives no entries. A half-written line would make the parser throw, so this is
  // meant for after a run has ended.
  std::vector<Json> log() const {
    std::vector<Json> entries;
    std::stringstream lines(read_file(dir_ / "fake-runner.log").value_or(""));
    for (std::string line; std::getline(lines, line);) entries.push_back(Json::parse(line));
    return entries;
  }
  // No input and a JSON null are different things: `std::nullopt` gives the runner an empty stdin,
  // while `Json(nullptr)` is a value to send.
  base::Result<Json> run(std::string_view subcommand, const std::optional<Json>& input = std::nullopt) {
    return run_cli(runtime_, dir_, subcommand, input);
  }

  TempDir temp_;
  fs::path resources_;
  fs::path runtime_;
  fs::path dir_;
};

TEST_F(CliTest, CommandLineAndEnvironmentAreExact) {
  ScopedEnv home("HOME", "/home/someone");
  // Set but empty, which must reach the runner as "LANG="; LC_CTYPE below is unset and must not
  // appear at all.
  ScopedEnv lang("LANG", "");
  ScopedEnv lc_all("LC_ALL", "\xff\xfe-not-utf8");
  ScopedEnv lc_ctype("LC_CTYPE", nullptr);
  ScopedEnv codex("CODEX_HOME", "/codex");
  ScopedEnv opencode("OPENCODE_CONFIG_DIR", "/opencode dir");
  ScopedEnv proxy("HTTPS_PROXY", "http://proxy.invalid:3128");
  // Must not get through: the runner is expected to see NODE_ENV=production whatever the shell
  // has.
  ScopedEnv node_env("NODE_ENV", "development");
  ScopedEnv desktop("QUARN_DESKTOP_URL", "https://app.example.test");

  auto answer = run("configure", Json::parse(R"({"z":{"b":[1,{"y":2,"x":null}],"a":"\u00e9"},"code":"c"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"({"ok":true,"subcommand":"configure"})"));

  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  const Json& entry = entries[0];
  std::vector<std::string> argv = split_nul(unhex(entry["cmdlineHex"]));
  EXPECT_EQ(argv, (std::vector<std::string>{(runtime_ / "node").string(), (runtime_ / "main.js").string(), "configure",
                                            "--data-dir", dir_.string()}));

  std::vector<std::string> want_env;
  // Builds the expected list in the order of the constant, with NODE_ENV last. The vectors are
  // compared whole, so a variable too many or in another place fails too.
  for (std::string_view name : kPassThroughEnvironment) {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) want_env.push_back(key + "=" + value);
  }
  want_env.push_back("NODE_ENV=production");
  std::vector<std::string> got_env = split_nul(unhex(entry["environHex"]));
  EXPECT_EQ(got_env, want_env);
  // The expected list is built from the same constant the runner's environment is checked against,
  // so a name dropped from the constant would go unnoticed there; these three are looked for by
  // name.
  auto has = [&](const std::string& e) { return std::find(got_env.begin(), got_env.end(), e) != got_env.end(); };
  EXPECT_TRUE(has("LANG="));
  EXPECT_TRUE(has("LC_ALL=\xff\xfe-not-utf8"));
  EXPECT_TRUE(has("OPENCODE_CONFIG_DIR=/opencode dir"));

  // Compact, keys sorted at every depth, no line end.
  EXPECT_EQ(unhex(entry["stdinHex"]), R"({"code":"c","z":{"a":"é","b":[1,{"x":null,"y":2}]}})");
}

TEST_F(CliTest, NoInputMeansTheNullDeviceAndNoLeakedDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the runner.
  fs::path marker = temp_.path() / "leak-marker";
  write_file(marker, "");
  // Opened without O_CLOEXEC on purpose, so a plain fork and exec would hand it down.
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto answer = run("wake");
  ::close(leaked);
  ASSERT_TRUE(answer) << answer.error();
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["stdinHex"], "");
  // Each entry is a pair of descriptor number and what it points at.
  for (const Json& fd : entries[0]["fds"]) {
    EXPECT_NE(fd[1].get<std::string>(), marker.string()) << "descriptor " << fd[0];
    if (fd[0] == 0) {
      EXPECT_EQ(fd[1], "/dev/null");
    }
  }
}

TEST_F(CliTest, RunnerStartsWithDefaultSignals) {
  // node ignores SIGPIPE itself, so a shell script stands in for it to show what it inherits.
  fs::path runtime = temp_.path() / "sh-runtime";
  fs::create_directories(runtime);
  write_file(runtime / "main.js", "");
  // The script's arguments are main.js, the subcommand, --data-dir and the directory, so "$4" is
  // the connection directory. The echoed {} gives `run_cli` the JSON value it needs to report
  // success.
  write_file(runtime / "node",
             "#!/bin/sh\n"
             "grep -E '^Sig(Ign|Blk):' /proc/self/status > \"$4/signals\"\n"
             "echo '{}'\n");
  fs::permissions(runtime / "node", fs::perms::owner_all);
  sigset_t block, old;
  sigemptyset(&block);
  // A child inherits the blocked set of the thread that starts it, so this would show up in SigBlk
  // if it were not reset. The SIGPIPE ignored for the whole program does the same for SigIgn.
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto answer = run_cli(runtime, dir_, "halt", std::nullopt);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only after the old mask is back, because a failing ASSERT leaves the test at once.
  ASSERT_TRUE(answer) << answer.error();
  std::string signals = read_file(dir_ / "signals").value_or("");
  EXPECT_NE(signals.find("SigIgn:\t0000000000000000"), std::string::npos) << signals;
  EXPECT_NE(signals.find("SigBlk:\t0000000000000000"), std::string::npos) << signals;
}

TEST_F(CliTest, MissingNodeIsTheBareOsText) {
  fs::remove(runtime_ / "node");
  auto answer = run("status");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), base::os_error_text(ENOENT));
}

TEST_F(CliTest, SuccessNeedsExactlyOneJsonValue) {
  struct Case {
    // Either the text itself or an object such as {"hex": ...} for bytes that a JSON string cannot
    // carry.
    Json stdout_spec;
    std::optional<Json> value;  // nullopt: invalid response
  } cases[] = {
      {"{\"a\":1}\n", Json::parse(R"({"a":1})")},
      {" \n null \n", Json(nullptr)},
      {"\"text\"", Json("text")},
      {"[1,2]", Json::parse("[1,2]")},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"{\"a\":1}{\"b\":2}", std::nullopt},
      {"1 2", std::nullopt},
      {"not json", std::nullopt},
      {Json{{"hex", "22ff22"}}, std::nullopt},  // not UTF-8, so not JSON
  };
  for (const Case& c : cases) {
    steer({{"configure", {{"stdout", c.stdout_spec}, {"stderr", "ignored on success"}}}});
    auto answer = run("configure", Json::object());
    // Asks whether a value is expected, not what it is: the row for `null` holds a JSON null and
    // so belongs to the successes.
    if (c.value) {
      ASSERT_TRUE(answer) << c.stdout_spec << ": " << answer.error();
      EXPECT_EQ(*answer, *c.value) << c.stdout_spec;
    } else {
      ASSERT_FALSE(answer) << c.stdout_spec;
      EXPECT_EQ(answer.error(), "The local runner returned an invalid response") << c.stdout_spec;
    }
  }
}

TEST_F(CliTest, OutputNestedTooDeeplyIsAnInvalidResponse) {
  // Well-formed JSON of 600,000 bytes, so it is the depth that gets it refused and neither its
  // syntax nor its size.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  steer({{"usage", {{"stdout", deep}}}});
  auto answer = run("usage", Json(nullptr));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The local runner returned an invalid response");
}

// The cut comes before the trimming: of 1,499 spaces followed by "abc", the first 1,500 characters
// are kept, which leaves "a" once the spaces go. Trimming first would have given "abc". Death by a
// signal is reported in the same way as a non-zero exit code.
TEST_F(CliTest, FailureIsTheTrimmedHeadOfStderr) {
  const std::string x2000(2000, 'x');
  struct Case {
    Json step;
    // The limit counts characters, not bytes. The hex row is one invalid byte and 1,499 times "f";
    // the invalid byte becomes a three-byte replacement character, so the result is 1,500
    // characters in 1,502 bytes.
    std::string error;
  } cases[] = {
      {{{"exitCode", 1}, {"stderr", "   word\n"}, {"stdout", "{\"ignored\":true}"}}, "word"},
      {{{"exitCode", 1}}, ""},
      {{{"exitCode", 1}, {"stderr", " \n\t "}}, ""},
      {{{"exitCode", 2}, {"stderr", x2000}}, std::string(1500, 'x')},
      {{{"exitCode", 2}, {"stderr", std::string(1499, ' ') + "abc"}}, "a"},
      // Each replacement character counts as one.
      {{{"exitCode", 3}, {"stderr", {{"hex", "ff" + std::string(2998, '6')}}}}, "\xef\xbf\xbd" + std::string(1499, 'f')},
      {{{"exitCode", 1}, {"stderr", "\xe3\x80\x80" "bad thing\xc2\xa0\n"}}, "bad thing"},
      {{{"exitCode", 1}, {"stderr", {{"hex", "6f6fc328"}}}}, "oo\xef\xbf\xbd("},
      {{{"signal", "SIGKILL"}, {"stderr", "killed\n"}}, "killed"},
  };
  for (const Case& c : cases) {
    steer({{"configure", c.step}});
    auto answer = run("configure", Json::object());
    ASSERT_FALSE(answer) << c.step;
    EXPECT_EQ(answer.error(), c.error) << c.step;
  }
}

TEST_F(CliTest, StatusAcceptsSixteenMebibytesAndRefusesOneByteMore) {
  // Two less than the cap to leave room for the quotes: 16,777,214 letters and two quotes make
  // 16,777,216 bytes. The second step is one byte over, and the third puts cap + 1 bytes on
  // stderr. The array serves the three runs in turn.
  const std::size_t body = 16 * 1024 * 1024 - 2;
  steer({{"status", Json::array({{{"stdout", {{"repeat", "a"}, {"count", body}, {"prefix", "\""}, {"suffix", "\""}}}},
                                 {{"stdout", {{"repeat", "a"}, {"count", body + 1}, {"prefix", "\""}, {"suffix", "\""}}}},
                                 {{"exitCode", 1}, {"stderr", {{"repeat", "e"}, {"count", body + 3}}}}})}});
  auto accepted = run("status");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->get_ref<const std::string&>().size(), body);
  auto too_large = run("status");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Local status response is too large");
  auto errors_too_large = run("status");
  ASSERT_FALSE(errors_too_large);
  // The size error wins over the failure text, although this runner also exits with 1.
  EXPECT_EQ(errors_too_large.error(), "Local status response is too large");
}

TEST_F(CliTest, OtherSubcommandsAcceptFarMoreThanStatus) {
  // Above the status cap, and on both streams. A pipe holds far less, so both have to be emptied
  // while the runner is still writing.
  const std::size_t body = 20 * 1024 * 1024;
  steer({{"usage", {{"stdout", {{"repeat", "u"}, {"count", body}, {"prefix", "\""}, {"suffix", "\""}}},
                    {"stderr", {{"repeat", "e"}, {"count", body}}}}}});
  auto answer = run("usage", Json(nullptr));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->get_ref<const std::string&>().size(), body);
}

// 64 MiB on either stream are accepted; past that the run ends as an invalid response at
// once, the runner killed and reaped, even when it would never stop writing.
TEST_F(CliTest, OtherSubcommandsEndAtSixtyFourMebibytes) {
  // With its two quotes this makes 67,108,864 bytes, exactly the cap; `body + 3` on stderr is one
  // byte past it.
  const std::size_t body = 64 * 1024 * 1024 - 2;
  auto quoted = [](std::size_t count) { return Json{{"repeat", "r"}, {"count", count}, {"prefix", "\""}, {"suffix", "\""}}; };
  struct Case {
    const char* name;
    Json step;
    bool accepted;
  } cases[] = {
      {"at the cap", {{"stdout", quoted(body)}}, true},
      {"one byte past it", {{"stdout", quoted(body + 1)}}, false},
      {"errors past it", {{"exitCode", 1}, {"stderr", {{"repeat", "e"}, {"count", body + 3}}}}, false},
      {"output without end", {{"flood", "stdout"}}, false},
      {"errors without end", {{"flood", "stderr"}}, false},
  };
  for (const auto& c : cases) {
    steer({{"review", c.step}});
    auto answer = run("review", Json(nullptr));
    if (c.accepted) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->get_ref<const std::string&>().size(), body) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), "The local runner returned an invalid response") << c.name;
    }
    // The log grows with each row, so the last entry belongs to the run just made.
    EXPECT_TRUE(process_gone(log().back()["pid"].get<pid_t>())) << c.name;
  }
}

TEST_F(CliTest, StatusPastItsDeadlineIsKilledAndReaped) {
  // One run covers both: a runner that overflows and then keeps running times out.
  steer({{"status", {{"stdout", {{"repeat", "a"}, {"count", 16 * 1024 * 1024 + 1}}}, {"delayMs", 60000}}}});
  auto started = std::chrono::steady_clock::now();
  auto answer = run("status");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Local status check timed out");
  // A lower bound only, so that a slow machine cannot fail the case.
  EXPECT_GE(took, std::chrono::seconds(10));
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(process_gone(entries[0]["pid"].get<pid_t>()));
}

TEST_F(CliTest, UpkeepRunsAreBoundedAndOthersAreNot) {
  EXPECT_EQ(run_limit("halt"), std::optional<std::chrono::steady_clock::duration>(kUpkeepRunLimit));
  EXPECT_EQ(run_limit("sync-workspace"), std::optional<std::chrono::steady_clock::duration>(kUpkeepRunLimit));
  EXPECT_EQ(run_limit("usage"), std::nullopt);
  // Status has a deadline of its own, as the timeout case shows, but it does not come from
  // `run_limit`.
  EXPECT_EQ(run_limit("status"), std::nullopt);

  steer({{"halt", {{"delayMs", 60000}}}, {"configure", {{"delayMs", 1500}}}});
  // The limit is passed in, so the case takes two seconds and not the whole of `kUpkeepRunLimit`.
  auto halted = run_cli_with_limit(runtime_, dir_, "halt", std::nullopt, std::chrono::seconds(2));
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error(), "The local runner did not finish in time");
  // Without a limit a slow runner is simply waited for.
  auto configured = run_cli_with_limit(runtime_, dir_, "configure", Json::object(), std::nullopt);
  ASSERT_TRUE(configured) << configured.error();
  // The halt run is in the log unless it was killed before node got that far.
  for (const Json& entry : log()) {
    if (entry["subcommand"] == "halt") {
      EXPECT_TRUE(process_gone(entry["pid"].get<pid_t>()));
    }
  }
}

using test::GrandchildReaper;

TEST_F(CliTest, AnExitedRunnerIsNotWaitedForThroughWhatItLeftHoldingItsOutput) {
  struct Case {
    std::string subcommand;
    std::optional<Json> input;
    Json step;
    // Holds either a value or an error, so one table covers runs that succeed and runs that fail.
    base::Result<Json> expected;
  };
  const Case cases[] = {
      {"configure", Json::object(), {{"stdout", "{\"configured\":true}\n"}}, Json{{"configured", true}}},
      {"configure", Json::object(), {{"exitCode", 1}, {"stderr", " could not configure\n"}},
       base::fail(std::string("could not configure"))},
      {"status", std::nullopt, {{"stdout", "{\"connected\":true}"}}, Json{{"connected", true}}},
  };
  for (const Case& c : cases) {
    // The "grandchild" entry lists the subcommands for which the fake leaves a process behind that
    // keeps its output open. End of file then never comes on the pipe, so the reader has to go by
    // the runner's exit.
    steer({{"grandchild", {c.subcommand}}, {c.subcommand, c.step}});
    GrandchildReaper grandchild(dir_);
    // Run on another thread so that the test can give up waiting and report a hang.
    auto pending = std::async(std::launch::async, [&] { return run(c.subcommand, c.input); });
    // Far beyond the grace period, far below the grandchild's ten minutes.
    const bool returned = pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    ASSERT_TRUE(grandchild.started()) << c.subcommand << ": the fake left nothing behind";
    grandchild.kill();  // unblocks a run that is still waiting, so the test reports rather than hangs
    auto answer = pending.get();
    EXPECT_TRUE(returned) << c.subcommand << ": still reading 30 s after the runner exited";
    if (c.expected) {
      ASSERT_TRUE(answer) << c.subcommand << ": " << answer.error();
      EXPECT_EQ(*answer, *c.expected) << c.subcommand;
    } else {
      ASSERT_FALSE(answer) << c.subcommand << ": " << answer->dump();
      EXPECT_EQ(answer.error(), c.expected.error()) << c.subcommand;
    }
  }
}

TEST_F(CliTest, ConfigureThatNeverEndsIsKilledAtItsLimit) {
  // Its callers hold the setup lock, which every status read, the tray and the quit also take.
  EXPECT_EQ(run_limit("configure"), std::optional<std::chrono::steady_clock::duration>(kConfigureRunLimit));

  // Ten minutes of delay against a limit of two seconds; the real limit is checked above by value
  // and not waited out.
  steer({{"configure", {{"delayMs", 600000}}}});
  auto answer = run_cli_with_limit(runtime_, dir_, "configure", Json{{"workspaceId", "w"}}, std::chrono::seconds(2));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The local runner did not finish in time");
  // The run is in the log unless it was killed before node got that far.
  for (const Json& entry : log()) EXPECT_TRUE(process_gone(entry["pid"].get<pid_t>()));
}

TEST_F(CliTest, RunnerThatNeverReadsItsInputCannotHangTheShell) {
  // More input than a pipe holds, and more output than a pipe holds: written one after the
  // other, both sides would wait on each other forever.
  const std::string big(1 << 20, 'i');
  // The output is a megabyte of bare letters, and the input stays unread until the runner exits.
  steer({{"review", {{"readStdin", false}, {"stdout", {{"repeat", "o"}, {"count", 1 << 20}}}}}});
  auto answer = run("review", Json(big));
  ASSERT_FALSE(answer);
  // Once the runner is gone, the pipe has no reader and the pending write fails with EPIPE. That
  // error is reported in place of one about the output. It arrives as an error code only because
  // SIGPIPE is ignored.
  EXPECT_EQ(answer.error(), base::os_error_text(EPIPE));
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(process_gone(entries[0]["pid"].get<pid_t>()));

  // A runner that reads its input while answering a lot gets all of it.
  steer({{"review", {{"stdout", {{"repeat", "o"}, {"count", 1 << 20}, {"prefix", "\""}, {"suffix", "\""}}}}}});
  auto read = run("review", Json(big));
  ASSERT_TRUE(read) << read.error();
  // The input is sent as a JSON string, so two quotes are added to the letters.
  EXPECT_EQ(unhex(log().back()["stdinHex"]).size(), big.size() + 2);
}

}  // namespace
}  // namespace quarn::local_runner
