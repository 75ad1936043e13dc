/*
 * Drives resume_connected_runners and stop_local_execution against a temporary data tree in which
 * a fake runner answers. The tests lay out connection directories with steering files, make the
 * call, then judge it by its stderr text or returned status, by the process tables in
 * LocalRunnerState and by the runs the fake recorded per directory. Steering has to be on disk
 * before the call, because it decides how the fake's status and halt behave. Poisoned and held
 * setup locks cover the paths where a call cannot go straight ahead.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>
#include <thread>

#include "local_runner/dirs.hpp"
#include "local_runner/resume.hpp"
#include "local_runner/state.hpp"
#include "local_runner/stop.hpp"
#include "local_runner/supervise.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

constexpr char kBase[] = "https://app.example.test";
constexpr char kRootName[] = "https___app.example.test";

class ResumeStop : public testing::Test {
 protected:
  // The paths are set after app_ has taken platform_, which works because both share one
  // FakePlatform. app_ must manage state_: the functions under test receive just app_, and the
  // tests inspect the same LocalRunnerState through state_.
  ResumeStop() : env_("QUARN_DESKTOP_URL", kBase), platform_(std::make_shared<test::FakePlatform>()), app_(platform_) {
    platform_->data_dir = temp_.path() / "data";
    platform_->resources = temp_.path() / "resources";
    state_ = std::make_shared<LocalRunnerState>(clock_);
    app_.manage(state_);
  }
  void SetUp() override {
    // TearDown still runs after a skip and dereferences state_, so state_ must already exist from
    // the constructor.
    if (test::machine_node().empty()) GTEST_SKIP() << "no node on PATH";
    // By default, writing to a child that has closed its input would kill the whole test process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    test::make_resource_dir(temp_.path() / "resources");
  }
  void TearDown() override { test::end_children(*state_->processes); }

  fs::path root() const { return temp_.path() / "data" / "local-execution" / kRootName; }
  fs::path runtime() const { return temp_.path() / "resources" / "local-runner"; }
  // A connection directory as the runner leaves it, with the fake runner's steering.
  fs::path connect(const std::string& name, const Json& steering = Json::object()) {
    // The name is used unchecked, so tests can also create directories whose names are not valid
    // workspace ids.
    fs::path dir = root() / name;
    test::write_file(dir / "connection.json", R"({"workspaceId":")" + name + R"("})");
    steer(dir, steering);
    return dir;
  }
  static void steer(const fs::path& dir, Json steering) {
    // A status that succeeds is the default. Tests that need a daemon started override it with
    // exit code 1.
    if (!steering.contains("status")) steering["status"] = {{"stdout", R"({"connected":true})"}};
    test::write_file(dir / "fake-runner.json", steering.dump());
  }
  static std::vector<Json> runs(const fs::path& dir, const std::string& subcommand) {
    return test::runner_runs(dir, subcommand);
  }
  // The directories that have a health record, which the tests read as the ones a resume looked
  // at. Sorting makes the result independent of the map's order.
  std::vector<std::string> checked() {
    std::vector<std::string> keys;
    auto health = state_->processes->health.lock();
    for (const auto& [key, record] : *health) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  bool quitting() const { return state_->processes->quitting.load(); }
  std::size_t background_size() {
    auto set = state_->processes->background_dirs.lock();
    return set->size();
  }

  // Declared first, so it is destroyed last, after the app and the state that work inside this
  // directory.
  test::TempDir temp_;
  test::ScopedEnv env_;
  test::ManualClock clock_;
  std::shared_ptr<test::FakePlatform> platform_;
  shell::App app_;
  std::shared_ptr<LocalRunnerState> state_;
};

TEST_F(ResumeStop, ResumeDoesNothingWithoutTreeOrRunner) {
  testing::internal::CaptureStderr();
  resume_connected_runners(app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(checked().empty());

  fs::path dir = connect("0a1b2c3d-0000-4000-8000-00000000000a");
  // Now a connection exists but the bundled node does not: the resume must neither record health
  // nor run a status.
  fs::remove(runtime() / "node");
  testing::internal::CaptureStderr();
  resume_connected_runners(app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(checked().empty());
  EXPECT_TRUE(runs(dir, "status").empty());
}

TEST_F(ResumeStop, ResumesOnlyConnectionsThatAreNotBeingSetUp) {
  const auto now_ms = epoch_millis(clock_);
  // Hex digits in a directory name may be upper or lower case.
  std::vector<std::string> expected = {
      connect("0A1B2C3D-0000-4000-8000-00000000000A").string(),
      connect("0a1b2c3d-0000-4000-8000-0000000000bb").string(),
  };
  // connection.json may be a link to a regular file.
  fs::path linked = root() / "0a1b2c3d-0000-4000-8000-0000000000cc";
  fs::create_directories(linked);
  steer(linked, Json::object());
  test::write_file(temp_.path() / "elsewhere.json", "{}");
  fs::create_symlink(temp_.path() / "elsewhere.json", linked / "connection.json");
  expected.push_back(linked.string());
  // An old or finished sign-in does not hold a connection back.
  fs::path old_login = connect("0a1b2c3d-0000-4000-8000-0000000000dd");
  // The age limit is 60 seconds: an "opening" sign-in 60,000 ms old no longer counts, while the
  // one of 59,000 ms further down still holds its connection back.
  test::write_file(old_login / "login.json", R"({"state":"opening","at":)" + std::to_string(now_ms - 60'000) + "}");
  expected.push_back(old_login.string());

  // The first four names are malformed: a last group of 11 digits, one of 13, "_" in place of a
  // dash, and the non-hex "g". The last three are well formed and get their blocking file below by
  // index, so keep the order.
  const std::vector<fs::path> skipped = {
      connect("0a1b2c3d-0000-4000-8000-00000000000"),
      connect("0a1b2c3d-0000-4000-8000-00000000000ab"),
      connect("0a1b2c3d_0000-4000-8000-00000000000a"),
      connect("0a1b2c3d-0000-4000-8000-00000000000g"),
      connect("0a1b2c3d-0000-4000-8000-0000000000e1"),
      connect("0a1b2c3d-0000-4000-8000-0000000000e2"),
      connect("0a1b2c3d-0000-4000-8000-0000000000e3"),
  };
  test::write_file(skipped[4] / "disconnected.json", "{}");
  // The file's presence is enough to hold the connection back, even with a null code.
  test::write_file(skipped[5] / "pairing.json", R"({"enrollmentCode":null})");
  test::write_file(skipped[6] / "login.json", R"({"state":"opening","at":)" + std::to_string(now_ms - 59'000) + "}");
  fs::path target = connect("0a1b2c3d-0000-4000-8000-0000000000f0");
  fs::path link = root() / "0a1b2c3d-0000-4000-8000-0000000000f1";
  // Both names lead to the same fake-runner records, so a resume through the link as well would
  // show up as a second status run on target.
  fs::create_directory_symlink(target, link);
  expected.push_back(target.string());
  fs::create_directories(root() / "0a1b2c3d-0000-4000-8000-0000000000f2");  // no connection.json yet

  testing::internal::CaptureStderr();
  resume_connected_runners(app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(checked(), expected);
  for (const auto& dir : skipped) EXPECT_TRUE(runs(dir, "status").empty()) << dir;
  EXPECT_EQ(runs(target, "status").size(), 1u) << "a linked directory is not resumed a second time";
}

TEST_F(ResumeStop, ResumeWritesOneLinePerFailureAndGoesOn) {
  fs::path first = connect("0a1b2c3d-0000-4000-8000-00000000000a", {{"status", {{"exitCode", 1}}}});
  fs::path second = connect("0a1b2c3d-0000-4000-8000-00000000000b", {{"status", {{"exitCode", 1}}}});
  fs::path healthy = connect("0a1b2c3d-0000-4000-8000-00000000000c");
  // A directory in the log's place makes opening runner.log for writing fail with EISDIR. The
  // failing status matters too, since it is what sends the resume on to start a daemon.
  fs::create_directory(first / "runner.log");
  fs::create_directory(second / "runner.log");

  testing::internal::CaptureStderr();
  resume_connected_runners(app_);
  std::string lines = testing::internal::GetCapturedStderr();

  std::string expected;
  for (const auto& entry : fs::directory_iterator(root())) {
    // Both failures give the same text, so the expected output is two identical lines whichever
    // directory is visited first.
    if (entry.path() != healthy) expected += "Could not resume a local connection: " + std::generic_category().message(EISDIR) + "\n";
  }
  EXPECT_EQ(lines, expected);
  // A connection whose daemon could not be started keeps its health record.
  EXPECT_EQ(checked().size(), 3u);
}

TEST_F(ResumeStop, ResumeStartsTheDaemonOfAConnectionWithoutOne) {
  fs::path dir = connect("0a1b2c3d-0000-4000-8000-00000000000a", {{"status", {{"exitCode", 1}}}});
  resume_connected_runners(app_);
  auto children = state_->processes->children.lock();
  EXPECT_TRUE(children->contains(dir.string()));
}

TEST_F(ResumeStop, ResumeStopsSilentlyAtAPoisonedSetupLock) {
  fs::path dir = connect("0a1b2c3d-0000-4000-8000-00000000000a");
  test::poison(*state_->setup_lock);
  testing::internal::CaptureStderr();
  resume_connected_runners(app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(runs(dir, "status").empty());
}

TEST_F(ResumeStop, StopWithoutConnectionsSucceedsAtOnce) {
  // Leaves one entry in background_dirs. With no connection to halt, the stop returns without
  // clearing it, hence the size of 1 below.
  ASSERT_TRUE(state_->processes->set_available(root() / "0a1b2c3d-0000-4000-8000-00000000000a", true).has_value());
  fs::create_directories(root() / "0a1b2c3d-0000-4000-8000-00000000000a");  // not configured yet

  auto stopped = stop_local_execution(app_);

  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_TRUE(quitting());
  EXPECT_EQ(background_size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "0a1b2c3d-0000-4000-8000-00000000000a" / "fake-runner.log"));
}

TEST_F(ResumeStop, StopHaltsEveryRunnerAtOnceAndLeavesTheDaemonsAlone) {
  // Each halt lasts long enough that a stop running them one after another never has all
  // three alive together.
  const Json slow_halt = {{"halt", {{"delayMs", 5000}}}, {"status", {{"exitCode", 1}}}};
  std::vector<fs::path> dirs;
  for (const char* name : {"0a1b2c3d-0000-4000-8000-00000000000a", "0a1b2c3d-0000-4000-8000-00000000000b",
                           "0a1b2c3d-0000-4000-8000-00000000000c"}) {
    dirs.push_back(connect(name, slow_halt));
    // The failing status makes this start a daemon, which also enters the directory in
    // background_dirs.
    auto started = ensure_daemon(runtime(), dirs.back(), *state_->processes);
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  ASSERT_EQ(background_size(), 3u);

  // Written here and read by the watcher, so it is atomic. all_alive_together is touched by the
  // watcher alone until join, which makes its last value visible here.
  std::atomic<bool> done{false};
  bool all_alive_together = false;
  std::thread watcher([&] {
    while (!done && !all_alive_together) {
      bool all = true;
      for (const auto& dir : dirs) {
        auto halts = runs(dir, "halt");
        // Signal 0 delivers nothing and just asks whether the pid exists. The empty check must
        // come first, as a halt may not have been recorded yet.
        all = all && !halts.empty() && ::kill(halts.front()["pid"].get<pid_t>(), 0) == 0;
      }
      all_alive_together = all;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto stopped = stop_local_execution(app_);
  done = true;
  // Join before the first ASSERT: a failing one returns from the test, and destroying a joinable
  // thread terminates the process.
  watcher.join();

  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_TRUE(all_alive_together) << "the halts did not run at the same time";
  EXPECT_TRUE(quitting());
  EXPECT_EQ(background_size(), 0u);
  for (const auto& dir : dirs) {
    auto halts = runs(dir, "halt");
    ASSERT_EQ(halts.size(), 1u) << dir;
    EXPECT_EQ(halts[0]["stdinHex"], "") << "halt gets no input";
  }
  auto children = state_->processes->children.lock();
  EXPECT_EQ(children->size(), 3u);
  for (auto& [key, child] : *children) {
    // Two layers: the outer value says the wait call worked, the inner one is set once the child
    // has exited. An empty inner value means the daemon is still running.
    auto status = child.try_wait();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_FALSE(status->has_value()) << key << ": the daemon was ended by the stop";
  }
}

TEST_F(ResumeStop, StopReportsEveryFailedHaltInDirectoryOrder) {
  // Maps each directory to the text its halt should contribute: stderr without its trailing
  // newline, or an empty string for a halt that fails silently.
  std::map<fs::path, std::string> failing = {
      {connect("0a1b2c3d-0000-4000-8000-00000000000a", {{"halt", {{"exitCode", 1}, {"stderr", "first refused\n"}}}}),
       "first refused"},
      {connect("0a1b2c3d-0000-4000-8000-00000000000b", {{"halt", {{"exitCode", 3}}}}), ""},
  };
  connect("0a1b2c3d-0000-4000-8000-00000000000c");
  ASSERT_TRUE(state_->processes->set_available(root() / "elsewhere", true).has_value());

  auto stopped = stop_local_execution(app_);

  // The order comes from the same listing the stop uses, not from the names. Depending on it, the
  // joined text is "first refused\n" or "\nfirst refused".
  auto dirs = connection_directories(app_);
  ASSERT_TRUE(dirs.has_value());
  std::vector<std::string> texts;
  for (const auto& dir : *dirs) {
    if (failing.contains(dir)) texts.push_back(failing[dir]);
  }
  ASSERT_EQ(texts.size(), 2u);
  const std::string expected = texts[0] + "\n" + texts[1];
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), expected);
  // A failed halt takes quitting back and keeps the background entry, whereas a successful stop
  // leaves quitting set and empties the set.
  EXPECT_FALSE(quitting());
  EXPECT_EQ(background_size(), 1u);
}

TEST_F(ResumeStop, StopAtAPoisonedSetupLockLeavesQuittingSet) {
  connect("0a1b2c3d-0000-4000-8000-00000000000a");
  test::poison(*state_->setup_lock);
  auto stopped = stop_local_execution(app_);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), kSetupUnavailable);
  // Unlike after a failed halt, quitting is not taken back here.
  EXPECT_TRUE(quitting());
}

TEST_F(ResumeStop, StopSetsQuittingBeforeItWaitsForTheSetupLock) {
  connect("0a1b2c3d-0000-4000-8000-00000000000a");
  // Empty until the stop returns, which tells "still waiting" apart from either outcome.
  std::optional<base::Status> stopped;
  std::thread stopper;
  {
    auto setup = state_->setup_lock->lock();
    stopper = std::thread([&] { stopped = stop_local_execution(app_); });
    // Use EXPECT, not ASSERT, in this block: an early return would destroy stopper while it is
    // still joinable.
    EXPECT_TRUE(test::eventually([&] { return quitting(); }, 20s))
        << "quitting was not set while the setup lock was held elsewhere";
    EXPECT_FALSE(stopped.has_value());
  }
  // The join has to follow the block that holds the setup lock; inside it, the stop would wait for
  // the lock and this thread for the stop, forever.
  stopper.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value()) << stopped->error();
}

}  // namespace
}  // namespace quarn::local_runner
