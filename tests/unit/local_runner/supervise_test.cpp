/*
 * Drives ensure_daemon against a fake runner script run by the machine's Node.js and checks when
 * it starts, keeps, replaces or refuses a daemon. A test writes steering JSON into the connection
 * directory, moves a manual clock forward, calls ensure_daemon again, and then looks at the
 * result, the shared RunnerProcesses state and the log the fake runner wrote. Timeouts are reached
 * by advancing the clock, while real processes are waited for by polling in real time. Because the
 * supervisor remembers earlier calls, the order and spacing of calls within a test are part of
 * what it checks.
 */
#include "local_runner/supervise.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "local_runner/cli.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using Outcome = base::Result<std::optional<Json>>;

constexpr char kWorkspace[] = "0f3c2a1b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

using test::unhex;

// Holds one connection directory, one RunnerProcesses and one manual clock per test. The
// inspection helpers take a lock for the length of their own body, so a test must not call them
// while it holds the same lock itself.
class Supervise : public testing::Test {
 protected:
  void SetUp() override {
    // This has to come first: without node, make_resource_dir would try to create a symlink with
    // an empty target.
    if (test::machine_node().empty()) GTEST_SKIP() << "no node on PATH";
    // The shell ignores SIGPIPE; a write to a gone daemon must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    runtime_ = test::make_resource_dir(root_.path() / "resources") / "local-runner";
    dir_ = root_.path() / "local-execution" / "https___example.test" / kWorkspace;
    fs::create_directories(dir_);
    steer(Json::object());
  }
  // Runs even when SetUp skipped the test; the children map is then empty and nothing is killed.
  void TearDown() override { test::end_children(processes_); }

  // Steering for the fake runner: the `status` subcommand fails unless the test says otherwise.
  void steer(Json steering) {
    // The default makes ensure_daemon see no status, which is the condition under which it
    // considers starting a daemon. Each call rewrites the whole file, so earlier steering does not
    // carry over.
    if (!steering.contains("status")) steering["status"] = {{"exitCode", 1}, {"stderr", "no status here"}};
    test::write_file(dir_ / "fake-runner.json", steering.dump());
  }
  // The fake prints the dumped status on standard output, so the code under test parses real text
  // and number types survive: 5.0 arrives as a float, not as 5.
  void steer_status(const Json& status) { steer({{"status", {{"stdout", status.dump()}}}}); }

  // An Outcome has three forms: an error text, an empty optional when there is no status to report
  // yet, and the status JSON itself.
  Outcome ensure() { return ensure_daemon(runtime_, dir_, processes_); }
  // The children, restarts and background_dirs containers are looked up by the directory's path
  // string, so this must match the path given to ensure_daemon.
  std::string key() const { return dir_.string(); }

  // Gives the pid of the recorded child whether or not it still runs; child_running tells the two
  // apart.
  std::optional<pid_t> child_pid() {
    auto children = processes_.children.lock();
    auto it = children->find(key());
    if (it == children->end()) return std::nullopt;
    return it->second.pid();
  }
  bool child_running() {
    auto children = processes_.children.lock();
    auto it = children->find(key());
    if (it == children->end()) return false;
    // The outer result is whether the query worked, the inner optional the exit status. An empty
    // inner value means the process has not ended.
    auto status = it->second.try_wait();
    return status && !status->has_value();
  }
  // Counts the start times still on record, not the launches ever made: old entries drop out, so a
  // fourth launch can still leave this at 3.
  std::size_t starts() {
    auto restarts = processes_.restarts.lock();
    auto it = restarts->find(key());
    return it == restarts->end() ? 0 : it->second.size();
  }
  // Looks for the key itself, so a cleared history is told apart from an entry with an empty list,
  // which starts() would also report as 0.
  bool has_restart_record() {
    auto restarts = processes_.restarts.lock();
    return restarts->contains(key());
  }
  bool in_background() {
    auto set = processes_.background_dirs.lock();
    return set->contains(key());
  }

  std::vector<Json> runs(const std::string& subcommand) { return test::runner_runs(dir_, subcommand); }

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::seconds limit = 20s) {
    // The limit is real time, since the manual clock stands still while a test polls.
    return test::eventually(pred, limit);
  }

  // Until the shell's own daemon has announced its endpoint.
  bool wait_for_own_broker() {
    return wait_until([&] {
      auto text = test::read_file(dir_ / "broker.json");
      auto pid = child_pid();
      if (!text || !pid) return false;
      // Parsing without exceptions turns a half-written file into a discarded value, so the poll
      // simply tries again. Comparing pids keeps an announcement by another process from counting.
      auto broker = Json::parse(*text, nullptr, false);
      return !broker.is_discarded() && broker.value("pid", -1) == *pid;
    });
  }

  // Steps add up from the previous call, so ensure_after(28s) following ensure_after(1s) runs at
  // 29 s.
  Outcome ensure_after(base::Clock::Duration step) {
    clock_.advance(step);
    return ensure();
  }

  // Declared before processes_, which is constructed from it and sees every later advance.
  test::ManualClock clock_;
  RunnerProcesses processes_{clock_};
  test::TempDir root_;
  fs::path runtime_;
  fs::path dir_;
};

TEST_F(Supervise, FirstCallStartsTheDaemonAndItsStatusIsUsedOnceItAnswers) {
  // A descriptor of ours without close-on-exec must not reach the daemon.
  fs::path marker = root_.path() / "leak-marker";
  test::write_file(marker, "");
  // Opened without O_CLOEXEC and closed only after ensure() returns, so it is open at the moment
  // the daemon is launched.
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto first = ensure();
  ::close(leaked);

  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, std::nullopt);
  ASSERT_TRUE(child_pid().has_value());
  EXPECT_TRUE(in_background());
  EXPECT_EQ(starts(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "runner.log").c_str(), &info), 0);
  // The mask covers the setuid, setgid and sticky bits too, so the mode must be exactly owner read
  // and write.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // ensure() returns before the daemon has logged its run. The wait must be an ASSERT because
  // front() on an empty vector is undefined.
  ASSERT_TRUE(wait_until([&] { return !runs("daemon").empty(); })) << "the daemon never started";
  auto daemon = runs("daemon").front();
  EXPECT_EQ(daemon["pid"], *child_pid());
  const std::string main_js = (runtime_ / "main.js").string();
  // The NULs are appended as single characters; inside a C string literal they would cut the text
  // short. The comparison fixes the order of the arguments as well as their values.
  EXPECT_EQ(unhex(daemon["cmdlineHex"]),
            (runtime_ / "node").string() + '\0' + main_js + '\0' + "daemon" + '\0' + "--data-dir" + '\0' + dir_.string() +
                '\0' + "--desktop-managed" + '\0');
  // Each entry is a pair of descriptor number and link target. Standard input must be a pipe
  // because write_daemon_line sends its lines through it.
  for (const Json& fd : daemon["fds"]) {
    const std::string target = fd[1];
    EXPECT_NE(target, marker.string()) << "descriptor " << fd[0];
    if (fd[0] == 0) {
      EXPECT_TRUE(target.starts_with("pipe:")) << target;
    } else if (fd[0] == 1 || fd[0] == 2) {
      EXPECT_EQ(target, (dir_ / "runner.log").string()) << "descriptor " << fd[0];
    }
  }
  // Both of its output streams go to the log.
  EXPECT_TRUE(wait_until([&] { return test::read_file(dir_ / "runner.log") == "fake daemon started\nfake daemon started\n"; }))
      << "runner.log holds: " << test::read_file(dir_ / "runner.log").value_or("(nothing)");

  ASSERT_TRUE(wait_for_own_broker());
  // The status subcommand is still steered to exit with 1, so this answer has to come from the
  // running daemon.
  auto answered = ensure_after(1s);
  ASSERT_TRUE(answered.has_value()) << answered.error();
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ((**answered)["connected"], true);
  EXPECT_TRUE((**answered).contains("progress"));
  EXPECT_FALSE(has_restart_record()) << "a healthy status clears the start history";
  EXPECT_EQ(runs("daemon").size(), 1u);
}

// With the start at 0 s, the first failed contact is at 1 s. The calls at 29 s and 30 s are 28 s
// and 29 s into the spell and change nothing; the one at 31 s makes it 30 s and replaces the
// daemon.
TEST_F(Supervise, WaitsThirtySecondsForItsOwnDaemonThenReplacesIt) {
  steer({{"daemon", {{"control", "refuse"}}}});
  ASSERT_EQ(ensure(), Outcome(std::nullopt));
  auto first_pid = child_pid();
  ASSERT_TRUE(first_pid.has_value());

  {
    // Emptied by hand so that the next call has something to restore. The inner scope releases the
    // lock before ensure() needs it.
    auto set = processes_.background_dirs.lock();
    set->clear();
  }
  EXPECT_EQ(ensure_after(1s), Outcome(std::nullopt));  // the unreachable spell begins here
  EXPECT_TRUE(in_background()) << "a running daemon of ours is put back in the background set";
  EXPECT_EQ(ensure_after(28s), Outcome(std::nullopt));
  EXPECT_EQ(ensure_after(1s), Outcome(std::nullopt));
  EXPECT_EQ(child_pid(), first_pid);
  EXPECT_EQ(starts(), 1u);

  testing::internal::CaptureStderr();
  auto replaced = ensure_after(1s);
  std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_EQ(replaced, Outcome(std::nullopt));
  EXPECT_EQ(stderr_text, "Local runner stopped making progress; restarting with process recovery\n");
  ASSERT_TRUE(child_pid().has_value());
  EXPECT_NE(child_pid(), first_pid);
  // Signal 0 only asks whether the pid exists. A killed but unreaped process would still be found,
  // so -1 shows that it was waited for as well.
  EXPECT_EQ(::kill(*first_pid, 0), -1) << "the stalled daemon was killed and reaped";
  EXPECT_EQ(starts(), 2u) << "a replacement counts as a start";
  EXPECT_TRUE(wait_until([&] { return runs("daemon").size() == 2; }));
}

TEST_F(Supervise, ReplacesItsOwnDaemonWhoseProgressStandsStill) {
  steer({{"daemon", {{"progress", 5}}}});
  ASSERT_EQ(ensure(), Outcome(std::nullopt));
  auto first_pid = child_pid();
  ASSERT_TRUE(wait_for_own_broker());

  const Outcome healthy = Json{{"connected", true}, {"progress", 5}};
  // The limit is 180 s of unchanged progress: 60 + 60 + 59 gives 179 s and is still healthy, and
  // one more second triggers the replacement. No step exceeds 60 s, because a longer gap would
  // restart the count.
  EXPECT_EQ(ensure_after(1s), healthy);  // progress 5 first seen here
  EXPECT_EQ(ensure_after(60s), healthy);
  EXPECT_EQ(ensure_after(60s), healthy);
  EXPECT_EQ(ensure_after(59s), healthy);
  EXPECT_EQ(child_pid(), first_pid);

  testing::internal::CaptureStderr();
  auto replaced = ensure_after(1s);
  std::string stderr_text = testing::internal::GetCapturedStderr();

  EXPECT_EQ(replaced, Outcome(std::nullopt));
  EXPECT_EQ(stderr_text, "Local runner stopped making progress; restarting with process recovery\n");
  EXPECT_NE(child_pid(), first_pid);
  EXPECT_EQ(::kill(*first_pid, 0), -1);
}

TEST_F(Supervise, NeverStartsASecondDaemonBesideAStalledOneThatAnswers) {
  // The status comes from a runner the shell did not start.
  steer_status({{"progress", 5}});
  const Outcome healthy = Json{{"progress", 5}};
  EXPECT_EQ(ensure(), healthy);
  EXPECT_EQ(ensure_after(60s), healthy);
  EXPECT_EQ(ensure_after(60s), healthy);
  EXPECT_EQ(ensure_after(59s), healthy);

  // The same 180 s limit as for an own daemon, but with no child on record the outcome is an error
  // and nothing is launched.
  EXPECT_EQ(ensure_after(1s), Outcome(base::fail(kStoppedResponding)));
  EXPECT_EQ(child_pid(), std::nullopt);
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(runs("daemon").empty());
}

TEST_F(Supervise, ProgressThatDoesNotCountNeverStalls) {
  // Only a non-negative JSON integer is tracked. The fourth call for a value comes 180 s after the
  // first, so a value that did count would fail there.
  for (const Json& value : {Json(-1), Json(1.5), Json("7"), Json(nullptr), Json(true), Json(5.0)}) {
    steer_status({{"progress", value}});
    for (int i = 0; i < 4; ++i) {
      auto outcome = ensure_after(60s);
      ASSERT_TRUE(outcome.has_value()) << "progress " << value.dump() << ": " << outcome.error();
      EXPECT_TRUE(outcome->has_value()) << "progress " << value.dump();
    }
  }
  steer_status({{"connected", true}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ensure_after(60s), Outcome(Json{{"connected", true}}));
}

TEST_F(Supervise, ForgetsProgressWhenAStatusCarriesNone) {
  steer_status({{"progress", 5}});
  EXPECT_TRUE(ensure().has_value());
  EXPECT_TRUE(ensure_after(60s).has_value());
  EXPECT_TRUE(ensure_after(60s).has_value());
  steer_status({{"progress", "7"}});
  EXPECT_TRUE(ensure_after(50s).has_value());  // 170 s: the 5 is forgotten, the clock restarts
  steer_status({{"progress", 5}});
  EXPECT_TRUE(ensure_after(10s).has_value());  // 180 s since the first 5, yet seen anew
  EXPECT_EQ(ensure_after(60s), Outcome(Json{{"progress", 5}}));
  EXPECT_EQ(ensure_after(60s), Outcome(Json{{"progress", 5}}));
  EXPECT_EQ(ensure_after(59s), Outcome(Json{{"progress", 5}}));
  // The second sighting of 5 was at 180 s, so the limit falls at 360 s; had the first sighting
  // been kept, the call at 180 s would already have failed.
  EXPECT_EQ(ensure_after(1s), Outcome(base::fail(kStoppedResponding)));
}

TEST_F(Supervise, ChangedProgressRestartsTheClock) {
  steer_status({{"progress", 5}});
  EXPECT_TRUE(ensure().has_value());
  EXPECT_TRUE(ensure_after(60s).has_value());
  steer_status({{"progress", 6}});
  EXPECT_TRUE(ensure_after(40s).has_value());  // 100 s: changed
  EXPECT_TRUE(ensure_after(60s).has_value());
  EXPECT_TRUE(ensure_after(60s).has_value());
  EXPECT_EQ(ensure_after(59s), Outcome(Json{{"progress", 6}}));  // 279 s: 179 s unchanged
  EXPECT_EQ(ensure_after(1s), Outcome(base::fail(kStoppedResponding)));
}

// Three steps of 60 s add up to 180 s and stall. Three steps of 61 s add up to 183 s, yet each gap
// is too long to trust the earlier sighting, so the count starts afresh every time.
TEST_F(Supervise, AGapOfMoreThanSixtySecondsRestartsTheProgressClock) {
  struct Case {
    std::chrono::seconds step;
    bool stalled_after_four_steps;
  };
  for (const Case& c : {Case{60s, true}, Case{61s, false}}) {
    // A fresh object per case, since the progress sighting is remembered there. A status is always
    // readable here, so no child is started that TearDown would miss.
    RunnerProcesses processes(clock_);
    steer_status({{"progress", 5}});
    EXPECT_TRUE(ensure_daemon(runtime_, dir_, processes).has_value());
    Outcome last;
    for (int i = 0; i < 3; ++i) {
      clock_.advance(c.step);
      last = ensure_daemon(runtime_, dir_, processes);
    }
    if (c.stalled_after_four_steps) {
      EXPECT_EQ(last, Outcome(base::fail(kStoppedResponding))) << "calls " << c.step.count() << " s apart";
    } else {
      EXPECT_EQ(last, Outcome(Json{{"progress", 5}})) << "calls " << c.step.count() << " s apart";
    }
  }
}

TEST_F(Supervise, AGapOfMoreThanSixtySecondsForgetsTheUnreachableSpell) {
  steer({{"daemon", {{"control", "refuse"}}}});
  struct Case {
    std::chrono::seconds gap;
    bool replaced;
  };
  // Both gaps are well past the 30 s an unreachable daemon is given. After 60 s the spell still
  // counts and the pid changes; after 61 s it is forgotten and the same daemon stays.
  for (const Case& c : {Case{60s, true}, Case{61s, false}}) {
    // The 61 s step also drops the previous case's spell and keeps the launches far enough apart
    // to stay below the start limit.
    ASSERT_EQ(ensure_after(61s), Outcome(std::nullopt));  // starts (or restarts) our daemon
    auto pid = child_pid();
    ASSERT_EQ(ensure_after(1s), Outcome(std::nullopt));   // the unreachable spell begins
    testing::internal::CaptureStderr();
    auto outcome = ensure_after(c.gap);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, Outcome(std::nullopt));
    EXPECT_EQ(child_pid() != pid, c.replaced) << "gap of " << c.gap.count() << " s";
    // Leave no daemon of ours behind for the next case.
    test::end_children(processes_);
  }
}

// Starts fall at 0, 10 and 20 s, and the loop leaves the clock at 30 s. At 59 s three starts are
// still within the window, so a fourth is refused; at 60 s the first one has aged out and the
// launch goes ahead.
TEST_F(Supervise, AllowsThreeStartsInSixtySeconds) {
  steer({{"daemon", {{"exitAtOnce", 1}}}});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ensure(), Outcome(std::nullopt)) << "start " << i + 1;
    // The next call must find the child ended; one still running would be waited for rather than
    // started again.
    ASSERT_TRUE(wait_until([&] { return !child_running(); })) << "the daemon did not exit";
    clock_.advance(10s);
  }
  EXPECT_EQ(starts(), 3u);
  EXPECT_TRUE(in_background());

  EXPECT_EQ(ensure_after(29s), Outcome(base::fail(kRepeatedlyFailedToStart)));  // 59 s after the first
  EXPECT_FALSE(in_background());
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(runs("daemon").size(), 3u);

  EXPECT_EQ(ensure_after(1s), Outcome(std::nullopt));  // the first start is 60 s old now
  // Still 3: the entry from 0 s is gone and the one from 60 s has been added.
  EXPECT_EQ(starts(), 3u);
  EXPECT_TRUE(wait_until([&] { return runs("daemon").size() == 4; }));
}

// Only the JSON value true counts, so "true" and 1 are treated as absent. Revoked decides
// membership of the background set, stopping decides whether the start history survives, and the
// last case shows the two act independently.
TEST_F(Supervise, RevokedAndStoppingSteerTheBackgroundSetAndTheStartHistory) {
  struct Case {
    Json status;
    bool in_background;
    bool history_kept;
  };
  const std::vector<Case> cases = {
      {{{"connected", true}}, true, false},
      {{{"revoked", true}}, false, false},
      {{{"revoked", "true"}}, true, false},
      {{{"stopping", true}}, true, true},
      {{{"stopping", 1}}, true, false},
      {{{"revoked", true}, {"stopping", true}}, false, true},
  };
  for (const auto& c : cases) {
    {
      auto restarts = processes_.restarts.lock();
      (*restarts)[key()] = {clock_.now()};
    }
    // Begins from the opposite of the expected membership, so that a call which changed nothing
    // would fail the check.
    ASSERT_TRUE(processes_.set_available(dir_, !c.in_background).has_value());
    steer_status(c.status);
    EXPECT_EQ(ensure_after(1s), Outcome(c.status)) << c.status.dump();
    EXPECT_EQ(in_background(), c.in_background) << c.status.dump();
    EXPECT_EQ(has_restart_record(), c.history_kept) << c.status.dump();
  }
}

// The empty status log shows that the flag is checked before the status subcommand is run.
TEST_F(Supervise, RefusesWithoutReadingWhileStopping) {
  processes_.quitting = true;
  EXPECT_EQ(ensure(), Outcome(base::fail(kStoppingBeforeQuit)));
  EXPECT_TRUE(runs("status").empty());
  EXPECT_EQ(child_pid(), std::nullopt);
}

// A status that was read is still returned after quitting begins; without one, the call ends with
// kQuitting instead of launching a daemon.
TEST_F(Supervise, AStopThatBeginsDuringTheReadRefusesOnlyAMissingStatus) {
  struct Case {
    Json status_step;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {{{"stdout", R"({"connected":true})"}, {"delayMs", 700}}, Json{{"connected", true}}},
      {{{"exitCode", 1}, {"delayMs", 700}}, base::fail(kQuitting)},
  };
  for (const auto& c : cases) {
    processes_.quitting = false;
    // A status entry left from the previous case would let the stopper set the flag before the new
    // read has begun.
    std::filesystem::remove(dir_ / "fake-runner.log");
    steer({{"status", c.status_step}});
    // The 700 ms delay is the window in which this thread must notice the run and set the flag.
    std::thread stopper([&] {
      // The run logs itself when it starts, before its delay.
      wait_until([&] { return !runs("status").empty(); });
      processes_.quitting = true;
    });
    auto outcome = ensure();
    stopper.join();
    EXPECT_EQ(outcome, c.expected) << c.status_step.dump();
    EXPECT_EQ(child_pid(), std::nullopt);
    EXPECT_EQ(starts(), 0u);
  }
}

TEST_F(Supervise, AFailedLogOpenStillCountsAndLeavesTheDirectoryOut) {
  fs::create_directory(dir_ / "runner.log");  // cannot be opened for writing, not even by root
  // Put into the background set first, so that its absence afterwards shows the failure removed
  // it.
  ASSERT_TRUE(processes_.set_available(dir_, true).has_value());

  auto outcome = ensure();

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), std::generic_category().message(EISDIR));
  // The start is recorded before the log is opened, so repeated failures of this kind also use up
  // the start limit.
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(in_background());
  EXPECT_EQ(child_pid(), std::nullopt);
}

TEST_F(Supervise, ADaemonThatCannotStartIsTheBareOsText) {
  // Built by hand because make_resource_dir links to a working node, whereas this one lacks
  // execute permission and fails with EACCES. The expected error is the system's message with
  // nothing added.
  fs::path runtime = root_.path() / "unrunnable" / "local-runner";
  test::write_file(runtime / "node", "#!/bin/sh\n");
  fs::permissions(runtime / "node", fs::perms::owner_read | fs::perms::owner_write);  // not even root may run it
  fs::create_symlink(test::fixture_runner_script(), runtime / "main.js");

  auto outcome = ensure_daemon(runtime, dir_, processes_);

  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), std::generic_category().message(EACCES));
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(in_background());
  EXPECT_EQ(child_pid(), std::nullopt);
}

// Each row names the lock to poison and whether a status can be read, since that decides which
// locks matter. A poisoned restarts lock blocks a launch but not the answer when a status exists.
TEST_F(Supervise, ReportsPoisonedLocks) {
  const Outcome health = base::fail(kHealthUnavailable);
  const Outcome state = base::fail(kRunnerStateUnavailable);
  const Outcome background = base::fail(kBackgroundUnavailable);
  struct Case {
    const char* lock;
    bool status_read;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"health", true, health},
      {"children", false, state},
      {"restarts", false, state},
      {"restarts", true, Json{{"connected", true}}},  // clearing the history is skipped silently
      {"background_dirs", true, background},
      {"background_dirs", false, background},
  };
  for (const auto& c : cases) {
    // Poisoning lasts as long as the mutex, so each case needs its own object.
    RunnerProcesses processes(clock_);
    const std::string lock = c.lock;
    if (lock == "health") test::poison(processes.health);
    if (lock == "children") test::poison(processes.children);
    if (lock == "restarts") test::poison(processes.restarts);
    if (lock == "background_dirs") test::poison(processes.background_dirs);
    if (c.status_read) {
      steer_status({{"connected", true}});
    } else {
      steer(Json::object());
    }
    EXPECT_EQ(ensure_daemon(runtime_, dir_, processes), c.expected) << c.lock << (c.status_read ? " with" : " without") << " a status";
    // lock() still gives access to a poisoned value, as the children row relies on here. The map
    // must be empty also because TearDown ends only the children of processes_.
    auto children = processes.children.lock();
    EXPECT_TRUE(children->empty()) << c.lock;
  }
}

TEST_F(Supervise, RefusesADirectoryThatIsNotUtf8) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  EXPECT_EQ(ensure_daemon(runtime_, root_.path() / "\xff\xfe", processes_),
            Outcome(base::fail(kInvalidConnectionDirectory)));
}

TEST_F(Supervise, DaemonLinesArriveWholeAndAStuckDaemonCannotBlockTheWriter) {
  ASSERT_EQ(ensure(), Outcome(std::nullopt));
  {
    auto children = processes_.children.lock();
    auto& daemon = children->at(key());
    ASSERT_TRUE(write_daemon_line(daemon, "{\"type\":\"wake\"}\n").has_value());
  }
  EXPECT_TRUE(wait_until([&] { return test::read_file(dir_ / "fake-runner.stdin.log") == "{\"type\":\"wake\"}\n"; }));

  // A daemon that never reads: the pipe fills and further lines fail instead of blocking.
  {
    // Ended and reaped so that the next ensure() launches a new daemon under the new steering. The
    // lock is released first because ensure() takes it too.
    auto children = processes_.children.lock();
    (void)children->at(key()).kill();
    (void)children->at(key()).wait();
  }
  steer({{"daemon", {{"readStdin", false}}}});
  ASSERT_EQ(ensure(), Outcome(std::nullopt));
  // Held until the test body returns, which is before TearDown locks the same map.
  auto children = processes_.children.lock();
  auto& stuck = children->at(key());
  const std::string line(1024, 'x');
  base::Status written;
  // Each write is 1025 bytes, so a pipe of 65536 bytes, the usual Linux size, takes 63 whole
  // lines. The cap of 10,000 ends the loop if writes keep succeeding, and the check below then
  // fails.
  int lines = 0;
  while ((written = write_daemon_line(stuck, line + "\n")) && lines < 10'000) ++lines;
  EXPECT_FALSE(written.has_value()) << "wrote " << lines << " KiB into a pipe nobody reads";

  // A daemon that is gone: a broken pipe, not a signal.
  (void)stuck.kill();
  (void)stuck.wait();
  EXPECT_FALSE(write_daemon_line(stuck, "{\"type\":\"wake\"}\n").has_value());
}

}  // namespace
}  // namespace quarn::local_runner
