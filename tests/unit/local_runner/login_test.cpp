/*
 * Checks the sign-in command from start to end: it asks the runner's status, stops a runner that
 * answers, waits until status fails, writes login.json and starts a terminal that runs the
 * runner's own login. The fake runner is scripted per connection directory, and its log together
 * with the terminal's log shows which steps ran. login() takes the whole command path, while
 * sign_in_with() calls sign_in directly with a chosen clock and stop limit. Both count the
 * terminals they start in opened_, and TearDown waits for that many to end.
 */
#include "local_runner/login.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "local_runner/commands.hpp"
#include "command_world.hpp"
#include "hostile_files.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using test::kWorkspace;
using test::show;

// A runner that is up and has no task. Given as a plain object in a script it answers every status
// call; inside an array the entries are used up in turn.
const Json kIdle = Json{{"stdout", R"({"activeTaskId":null,"connected":true})"}};
// A failing status is how sign-in learns that the runner is down, both before the stop and while
// waiting after it.
const Json kNotRunning = Json{{"exitCode", 1}, {"stderr", "runner is not running"}};

// Moves only when the code under test sleeps, by `step` each time, and remembers what each
// sleep asked for; `on_now` runs at every reading.
class SteppingClock : public base::ManualClock {
 public:
  // The step is independent of the sleep asked for, so a deadline of many seconds is reached in a
  // few sleeps.
  explicit SteppingClock(Duration step)
      : ManualClock(Instant{} + std::chrono::hours(1),
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))),
        step_(step) {}
  Instant now() const override {
    // The hook runs before the reading is taken and outside mutex_, so it may look at the logs as
    // they stand at that moment.
    if (on_now) on_now();
    return ManualClock::now();
  }
  void sleep_for(Duration d) const override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      asked_.push_back(d);
    }
    // Moves by step_, not by d; the requested length survives in asked_ alone.
    ManualClock::sleep_for(step_);
  }
  std::vector<Duration> asked() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return asked_;
  }
  std::function<void()> on_now;

 private:
  Duration step_;
  mutable std::mutex mutex_;
  mutable std::vector<Duration> asked_;
};

// A zombie keeps its /proc entry, so this turns true only when the process has ended and has also
// been reaped.
bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class Login : public test::CommandWorld {
 protected:
  void SetUp() override {
    CommandWorld::SetUp();
    terminal_log_ = temp_.path() / "terminal.log";
    use_fake_programs();
    // The variable can be set only now that the log's path is known, hence the optional; it then
    // stays set until the fixture is destroyed.
    terminal_env_.emplace("FAKE_TERMINAL_LOG", terminal_log_.c_str());
  }
  // No terminal of a test outlives it (the runner it runs lives in this test's directory).
  void TearDown() override {
    // The size check catches a terminal that never logged its start as well as one more than the
    // successful calls account for.
    auto started = started_terminals(opened_);
    EXPECT_EQ(started.size(), opened_);
    for (const Started& terminal : started) {
      EXPECT_TRUE(test::eventually([&] { return process_gone(terminal.pid); })) << "terminal " << terminal.pid;
    }
  }
  base::Result<Json> login(const std::string& provider, std::optional<std::string> environment = std::nullopt,
                           std::shared_ptr<shell::Window> window = nullptr, const std::string& workspace = kWorkspace) {
    auto answer =
        local_runner_login(app_, window ? window : main_, *state_, workspace, std::move(environment), provider);
    // A call that fails is expected to have started no terminal, so it does not count.
    if (answer) ++opened_;
    return answer;
  }
  base::Status sign_in_with(const base::Clock& clock, std::chrono::steady_clock::duration stop_limit = kUpkeepRunLimit) {
    // sign_in takes an authorized workspace, so the authorization that the command would do is
    // done here.
    auto workspace = authorize(*main_, kWorkspace);
    EXPECT_TRUE(workspace) << workspace.error();
    auto done = sign_in(app_, *state_->setup_lock, clock, *workspace, std::nullopt, "codex", stop_limit);
    if (done) ++opened_;
    return done;
  }
  // Each start of the fake terminal: its pid, then its arguments.
  struct Started {
    // 0 means that the pid line has not been read yet.
    pid_t pid = 0;
    std::vector<std::string> args;
  };
  // In the log "--" opens a record, the next "pid=" line gives its pid and the other lines are
  // arguments. So "--", "pid=41", "-e", "node" reads as pid 41 with the arguments -e and node. A
  // later "pid=" line counts as an argument, because the pid is set by then. A log that does not
  // exist yet reads as no terminals.
  std::vector<Started> terminals() const {
    std::vector<Started> started;
    std::stringstream lines(test::read_file(terminal_log_).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--") {
        started.emplace_back();
      } else if (!started.empty() && started.back().pid == 0 && line.rfind("pid=", 0) == 0) {
        started.back().pid = std::stoi(line.substr(4));
      } else if (!started.empty()) {
        started.back().args.push_back(line);
      }
    }
    return started;
  }
  // The terminal runs on its own, so its log line is awaited.
  std::vector<Started> started_terminals(std::size_t count) const {
    std::vector<Started> started;
    // The log may be read in the middle of a write, so the last record must also have its pid and
    // an argument before it counts. If the wait runs out, what was found is returned, and callers
    // check the size.
    test::eventually([&] {
      started = terminals();
      if (started.size() < count) return false;
      return count == 0 || (started.back().pid != 0 && !started.back().args.empty());
    });
    return started;
  }
  // Empty when there is no login.json, which the tests use as proof that sign-in ended before
  // recording anything.
  std::optional<std::string> login_record(const fs::path& dir) const { return test::read_file(dir / "login.json"); }

  std::size_t opened_ = 0;  // terminals the calls so far have started
  fs::path terminal_log_;
  std::optional<test::ScopedEnv> terminal_env_;
};

TEST_F(Login, StopsTheRunnerRecordsTheSignInAndOpensTheTerminalWithTheWholeEnvironment) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", Json::array({kIdle, kIdle, kNotRunning})}});
  // Neither is on the runner's pass-through list: only the whole environment carries them.
  test::ScopedEnv mark("QUARN_TERMINAL_MARK", "kept");
  test::ScopedEnv proxy("http_proxy", "http://proxy.invalid:3128");

  auto answer = login("codex");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  // The first status finds the runner idle and leads to the stop, the second still gets an answer,
  // and the third fails and ends the wait.
  EXPECT_EQ(runs(dir, "status").size(), 3u);
  EXPECT_EQ(runs(dir, "stop").size(), 1u);
  // Compared as text, so key order and spacing count too; the time is the app clock's, in
  // milliseconds.
  EXPECT_EQ(login_record(dir), R"({"at":)" + std::to_string(epoch_millis(clock_)) + R"(,"provider":"codex","state":"opening"})");
  EXPECT_TRUE(login_opening(dir, clock_));

  auto started = started_terminals(1);
  ASSERT_EQ(started.size(), 1u);
  // The terminal gets "-e" and then the complete command line to run: node, the runner's script
  // and the login arguments.
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"-e", (runtime() / "node").string(), (runtime() / "main.js").string(),
                                                       "login", "--data-dir", dir.string(), "--provider", "codex"}));
  // The fake terminal leaves its environment beside its log, with entries separated by NUL.
  auto env = test::split_nul(test::read_file(terminal_log_.string() + ".env").value_or(""));
  EXPECT_NE(std::find(env.begin(), env.end(), "QUARN_TERMINAL_MARK=kept"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "http_proxy=http://proxy.invalid:3128"), env.end());
  // The terminal ran the runner's sign-in for the harness, in the connection directory.
  ASSERT_TRUE(test::eventually([&] { return runs(dir, "login").size() == 1; }));
  EXPECT_EQ(args_of(runs(dir, "login")[0]), (std::vector<std::string>{"login", "--data-dir", dir.string(), "--provider", "codex"}));

  // Once it ends, nothing of it is left, not even a zombie.
  pid_t pid = started[0].pid;
  EXPECT_TRUE(test::eventually([&] { return process_gone(pid); }))
      << "terminal " << pid << " still listed: " << test::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
}

TEST_F(Login, AnswersWhileTheTerminalStillRuns) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", kNotRunning}});
  fs::path hold = temp_.path() / "hold";
  test::write_file(hold, "");
  // The fake terminal keeps running while this file exists, so the test decides when it ends.
  test::ScopedEnv held("FAKE_TERMINAL_HOLD", hold.c_str());
  ASSERT_TRUE(login("claude-code"));
  auto started = started_terminals(1);
  ASSERT_EQ(started.size(), 1u);
  // login() has already returned here, so the command did not wait for the terminal to end.
  EXPECT_FALSE(process_gone(started[0].pid));
  fs::remove(hold);
  EXPECT_TRUE(test::eventually([&] { return process_gone(started[0].pid); })) << "the terminal was not reaped";
}

TEST_F(Login, AFailedFirstStatusSkipsTheStop) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", kNotRunning}});
  ASSERT_TRUE(login("open-code"));
  // One status and no second: with nothing to stop there is nothing to wait for.
  EXPECT_EQ(runs(dir, "status").size(), 1u);
  EXPECT_TRUE(runs(dir, "stop").empty());
  EXPECT_TRUE(login_record(dir));
  EXPECT_EQ(started_terminals(1).size(), 1u);
}

TEST_F(Login, TheRecordIsReplacedNeverWrittenThroughWhatStandsInItsPlace) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", kNotRunning}});
  const fs::path other = temp_.path() / "other.json";
  const std::string others = R"({"someone":"else"})";
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(other, dir / "login.json"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "login.json").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    test::write_file(other, others);
    // Removes the link or FIFO itself; a link's target stays.
    fs::remove(dir / "login.json");
    c.plant();
    // Opening a FIFO can block for good, so the call gets a deadline.
    auto answer = test::answered_in_time(dir / "login.json", [&] { return login("codex"); }, c.what);
    EXPECT_EQ(show(answer), show(Json(nullptr))) << c.what;
    // Had the record been written through the link, this file would now hold it.
    EXPECT_EQ(test::read_file(other), others) << c.what;
    // Read only once it is a regular file: a FIFO still there would hold the test.
    if (!fs::is_regular_file(fs::symlink_status(dir / "login.json"))) {
      ADD_FAILURE() << c.what << ": login.json is no regular file";
      continue;
    }
    EXPECT_EQ(login_record(dir), R"({"at":)" + std::to_string(epoch_millis(clock_)) + R"(,"provider":"codex","state":"opening"})")
        << c.what;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") left.push_back(entry.path().filename().string());
  }
  // left.front() is evaluated only when the check fails, and then there is an element to name.
  EXPECT_TRUE(left.empty()) << "a temporary file stayed: " << left.front();
}

TEST_F(Login, AnyActiveTaskButNullRefusesBeforeAnythingStops) {
  fs::path dir = connect(kWorkspace);
  const std::string earlier = R"({"state":"finished","at":5})";
  test::write_file(dir / "login.json", earlier);
  // It is the JSON null that means no task: false, 0, "" and {} refuse although they look empty. A
  // missing key, or an answer that is no object, counts as no task.
  struct Case {
    std::string status;
    bool refused;
  } cases[] = {
      {R"({"activeTaskId":"job-1"})", true}, {R"({"activeTaskId":false})", true}, {R"({"activeTaskId":0})", true},
      {R"({"activeTaskId":""})", true},      {R"({"activeTaskId":{}})", true},    {R"({"activeTaskId":null})", false},
      {R"({"connected":true})", false},      {R"(["activeTaskId"])", false},
  };
  // The refusing cases come first: each must leave the earlier record as it was.
  for (const auto& c : cases) {
    // Clears the run log and the fake runner's counters, so that counts start at zero and the new
    // script is taken from its first entry.
    fs::remove(dir / "fake-runner.log");
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("fake-runner.count.", 0) == 0) fs::remove(entry.path());
    }
    // The second entry matters to the accepted cases: it ends the wait after the stop.
    steer(dir, Json{{"status", Json::array({{{"stdout", c.status}}, kNotRunning})}});
    auto answer = login("codex");
    if (c.refused) {
      EXPECT_EQ(show(answer), "error Wait for the local task to finish before signing in") << c.status;
      EXPECT_TRUE(runs(dir, "stop").empty()) << c.status;
      // Unchanged bytes show that the refusal came before the record was written, not just before
      // the stop.
      EXPECT_EQ(login_record(dir), earlier) << c.status;
    } else {
      EXPECT_EQ(show(answer), show(Json(nullptr))) << c.status;
      EXPECT_EQ(runs(dir, "stop").size(), 1u) << c.status;
    }
  }
}

TEST_F(Login, ARunnerThatKeepsAnsweringFailsAfterTheDeadlineThatStartsWhenStopReturns) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", kIdle}});
  SteppingClock clock(15s);
  std::optional<std::size_t> stops_at_first_reading;
  clock.on_now = [&] {
    // Keeps the count seen at the first reading and ignores later ones. It must be 1: a deadline
    // taken before the stop would let a slow stop eat up the waiting time.
    if (!stops_at_first_reading) stops_at_first_reading = runs(dir, "stop").size();
  };
  const std::string earlier = R"({"state":"finished"})";
  test::write_file(dir / "login.json", earlier);

  EXPECT_EQ(test::show(sign_in_with(clock)), "error The local runner is still stopping. Try again shortly.");
  EXPECT_EQ(stops_at_first_reading, 1u) << "the deadline was taken before `stop` returned";
  // One status before `stop`, then readings at 0, 15, 30 and 45 s after it: the last one is at
  // the deadline.
  EXPECT_EQ(runs(dir, "status").size(), 1u + 4u);
  auto asked = clock.asked();
  // Four readings have three sleeps between them, and each asks for 100 ms although this clock
  // moves 15 s.
  ASSERT_EQ(asked.size(), 3u);
  for (auto d : asked) EXPECT_EQ(d, std::chrono::steady_clock::duration(100ms));
  // Giving up leaves the earlier record in place and opens no terminal.
  EXPECT_EQ(login_record(dir), earlier);
  EXPECT_TRUE(terminals().empty());
}

TEST_F(Login, ARunnerThatStopsAtOnceIsNotWaitedFor) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", Json::array({kIdle, kNotRunning})}});
  SteppingClock clock(15s);
  ASSERT_TRUE(sign_in_with(clock));
  // The status right after the stop fails, so the wait ends before its first sleep.
  EXPECT_TRUE(clock.asked().empty());
  EXPECT_EQ(runs(dir, "status").size(), 2u);
}

TEST_F(Login, StopFailuresEndTheCommandWithTheirText) {
  fs::path dir = connect(kWorkspace, Json::object(),
                         Json{{"status", kIdle}, {"stop", {{"exitCode", 1}, {"stderr", "cannot stop: busy\n"}}}});
  EXPECT_EQ(show(login("codex")), "error cannot stop: busy");
  // A failed stop ends the command before login.json is written.
  EXPECT_FALSE(login_record(dir));

  // A `stop` that hangs is given up at the upkeep limit, so the setup lock is not held forever.
  // (A short limit here, yet long enough for the runner to start on a busy machine.)
  steer(dir, Json{{"status", kIdle}, {"stop", {{"delayMs", 120'000}}}});
  // The stop would take 120 s and is cut off after the 5 s given here.
  EXPECT_EQ(test::show(sign_in_with(clock_, 5s)), "error The local runner did not finish in time");
  auto stops = runs(dir, "stop");
  // The first of these is the failed stop from above; the second is the one that hung.
  ASSERT_EQ(stops.size(), 2u);
  // Giving up includes killing and reaping the runner, or its /proc entry would still be there.
  EXPECT_TRUE(process_gone(stops[1]["pid"].get<pid_t>()));
  EXPECT_FALSE(login_record(dir));
}

TEST_F(Login, WithoutATerminalTheRecordStaysAndTheCommandSaysWhatToInstall) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", kNotRunning}});
  // A PATH that names a directory without programs leaves no terminal to be found.
  test::ScopedEnv no_terminal("PATH", (temp_.path() / "empty").c_str());
  EXPECT_EQ(show(login("codex")), "error Install a terminal emulator to sign in to the local harness");
  // The record is written before a terminal is looked for, so it is there although none opened.
  EXPECT_TRUE(login_opening(dir, clock_));
}

TEST_F(Login, RefusalsComeBeforeAnyLockFileOrProcess) {
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"status", kNotRunning}});
  // Names must match exactly: a capital, an underscore for the hyphen, an empty name and a
  // trailing space are all refused.
  for (const char* provider : {"Codex", "claude_code", "", "open-code "}) {
    EXPECT_EQ(show(login(provider)), "error Unknown local harness") << provider;
  }
  auto child = std::make_shared<test::FakeWindow>("child-1", std::string(test::kBase) + "/desktop");
  // The provider is wrong here too, but the window's refusal wins, so authorization comes first.
  EXPECT_EQ(show(login("nope", std::nullopt, child)), "error Local projects can only be managed from the main Quarn window");
  EXPECT_TRUE(runs(dir, "status").empty());

  // An unknown environment creates nothing; none at all makes the workspace's directory first.
  EXPECT_EQ(show(login("codex", "env-9")), "error This project is not connected on this computer");
  EXPECT_EQ(root_entries(), (std::vector<std::string>{kWorkspace}));
  // A directory without connection.json is no connection: it is taken through creation again
  // (and its permissions reset) before any runner runs in it.
  const fs::path fresh = root() / "0a1b2c3d-0000-4000-8000-0000000000ff";
  // The script goes into the directory beforehand, which leaves it existing but without a
  // connection.json.
  steer(fresh, Json{{"status", kNotRunning}});
  fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(login("codex", std::nullopt, nullptr, fresh.filename().string()));
  // Group access set above is gone again: the directory is back to its owner alone.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  EXPECT_EQ(runs(fresh, "status").size(), 1u);
  EXPECT_TRUE(login_record(fresh));

  test::poison(*state_->setup_lock);
  EXPECT_EQ(show(login("codex")), "error Local setup is unavailable");
  // Still none: the one successful sign-in ran in the other directory, and a poisoned lock refuses
  // before the runner is asked.
  EXPECT_EQ(runs(dir, "status").size(), 0u);
}

}  // namespace
}  // namespace quarn::local_runner
