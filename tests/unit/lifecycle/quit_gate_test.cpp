/*
 * Drives a quit from request to exit against a fake runner script that a real node executes. The
 * fixture lays out a resource directory and a connection directory; a case writes
 * `fake-runner.json` to steer the script, calls `request_quit`, and counts the halts in
 * `fake-runner.log` afterwards. Exits and failure dialogs can come after `request_quit` has
 * returned, so cases wait for them first and then drain the global runtime where a late second
 * effect would matter.
 */
#include "lifecycle/quit_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

#include "base/runtime.hpp"
#include "fakes.hpp"
#include "gate_checks.hpp"
#include "helpers.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/state.hpp"

namespace quarn::lifecycle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWorkspace = "0a1b2c3d-0000-4000-8000-00000000000a";

// Tries the PATH entries in order and returns the first `node` that passes the X_OK check, so
// "/a::/b" tries /a/node and then /b/node. The result is canonical, so the link made in SetUp
// points at the real file. An empty path means none was found, and SetUp turns that into a skip.
fs::path machine_node() {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / "node";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
  }
  return {};
}

// The fake platform with a resource directory holding the fake runner.
class RunnerPlatform : public test::FakePlatform {
 public:
  base::Result<fs::path> resource_dir() override { return resources; }
  fs::path resources;
};

class QuitGate : public ::testing::Test {
 protected:
  QuitGate() : platform(std::make_shared<RunnerPlatform>()), app(platform) {
    app.manage(std::make_shared<LocalTrayState>());
    app.manage(std::make_shared<local_runner::LocalRunnerState>());
    ::setenv("QUARN_DESKTOP_URL", "https://app.example.test", 1);
    platform->data_dir = dir.path() / "data";
    platform->resources = dir.path() / "resources";
    main = platform->add("main");
    set_error_dialog([this](const std::string& title, const std::string& message) {
      {
        std::lock_guard<std::mutex> hold(platform->mutex);
        shown.emplace_back(title, message);
      }
      // Notified after the block has released the mutex, so a woken waiter can take it at once.
      platform->changed.notify_all();
    });
  }
  ~QuitGate() override {
    // A failed case may leave runs behind that would otherwise hold the drain for their whole delay.
    if (HasFailure()) local_runner::end_runner_runs();
    // The drain has to come first: a task still running could report a failure through the
    // handler, which captures this fixture.
    base::Runtime::global().drain();
    set_error_dialog(nullptr);
  }
  void SetUp() override {
    if (machine_node().empty()) GTEST_SKIP() << "no node on PATH";
    // Writing to a runner that has already closed its input raises SIGPIPE, whose default action
    // would end the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    fs::path runner = platform->resources / "local-runner";
    fs::create_directories(runner);
    fs::create_symlink(machine_node(), runner / "node");
    fs::create_symlink(fs::path(QUARN_FIXTURES_DIR) / "runner" / "main.js", runner / "main.js");
    auto root = local_runner::connection_root(app);
    ASSERT_TRUE(root) << root.error();
    connection = *root / kWorkspace;
    fs::create_directories(connection);
    // The id in the file is the same as the directory's name, as both come from `kWorkspace`.
    write(connection / "connection.json", std::string(R"({"workspaceId":")") + kWorkspace + R"("})");
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Matches the raw text of each log line, so it relies on the fake writing its entries without a
  // space after the colon. A log that does not exist yet counts as zero halts.
  int halts() const {
    std::ifstream log(connection / "fake-runner.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(R"("subcommand":"halt")") != std::string::npos;
    return count;
  }
  LocalTrayState& tray() { return app.state<LocalTrayState>(); }

  test::TempDir dir;
  // Declared before `app`, which is constructed from it; members are initialised in the order of
  // declaration.
  std::shared_ptr<RunnerPlatform> platform;
  shell::App app;
  std::shared_ptr<test::FakeWindow> main;
  fs::path connection;
  std::vector<std::pair<std::string, std::string>> shown;  // under platform->mutex
};

TEST_F(QuitGate, AHaltThatFailsKeepsTheProgramOpenAndTheNextQuitStopsAgain) {
  // The two halt steps serve two runs in turn: the first exits with 1, the second, being empty,
  // succeeds.
  write(connection / "fake-runner.json",
        R"({"halt":[{"exitCode":1,"stderr":"runner refused to halt\n"},{}],"status":{"stdout":"{\"connected\":true}"}})");
  testing::internal::CaptureStderr();
  request_quit(app, 7);
  ASSERT_TRUE(platform->wait_for([&] { return !shown.empty(); })) << "no dialog";
  // Lets the work around the dialog finish, so that the captured stderr, the window requests and
  // the rolled-back gate are looked at in their final state.
  base::Runtime::global().drain();
  platform->pump();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  {
    // Held for this block alone, because the dialog handler takes the same mutex.
    std::lock_guard<std::mutex> hold(platform->mutex);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Local execution needs attention");
    EXPECT_EQ(shown[0].second,
              "Quarn stayed open because local execution has not confirmed it stopped.\n\nrunner refused to halt");
    EXPECT_TRUE(platform->exits.empty());
  }
  test::expect_gate_rolled_back(app, *main);
  EXPECT_EQ(halts(), 1);

  request_quit(app, 7);
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); })) << "the second quit never exited";
  EXPECT_EQ(platform->exits, std::vector<int>{7});
  EXPECT_EQ(halts(), 2);
  EXPECT_TRUE(tray().exit_allowed.load());
  // One, not two: the failed quit put the count back to zero, so the second quit counts from the
  // start again.
  EXPECT_EQ(tray().stop_attempts.load(), 1u);
}

TEST_F(QuitGate, QuitsFromManyThreadsAtOnceStopOnceAndExitOnce) {
  write(connection / "fake-runner.json", R"({"status":{"stdout":"{\"connected\":true}"}})");
  // Holds the threads back until all sixteen exist, so that their calls overlap instead of
  // following one another as the threads start.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      request_quit(app, i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); }));
  // A second exit or halt could still be on its way when the first exit is seen; the counts below
  // mean something only once the runtime is idle.
  base::Runtime::global().drain();
  // Checks how many exits there were and not which code, since any of the sixteen callers may win.
  EXPECT_EQ(platform->exits.size(), 1u);
  EXPECT_EQ(halts(), 1);
  EXPECT_EQ(tray().stop_attempts.load(), 1u);
}

// Runs the page asked for that never end, and that live through SIGTERM: the quit ends them
// after the halt and before the exit, and the runs still queued then never get going. Last in
// this file: after it, every runner run of the process is ended at its start.
TEST_F(QuitGate, RunnerRunsThatNeverEndAreEndedBeforeTheExit) {
  constexpr int kRuns = 40;
  // Each unfinished run occupies one thread of the Calls lane, so this many runs start and the
  // rest of the forty stay queued. The case needs `kCallThreads` to be below `kRuns`, or nothing
  // would be queued.
  const auto running = static_cast<int>(base::Runtime::kCallThreads);
  write(connection / "fake-runner.json", R"({"usage":{"delayMs":600000,"ignoreTerm":true}})");
  auto runtime = platform->resources / "local-runner";
  std::atomic<int> answered{0};
  std::mutex answers_mutex;
  std::vector<base::Result<base::Json>> answers;
  for (int i = 0; i < kRuns; ++i) {
    base::Runtime::global().spawn_blocking(
        [&, runtime] {
          auto answer = local_runner::run_cli(runtime, connection, "usage", base::Json::object());
          {
            std::lock_guard<std::mutex> hold(answers_mutex);
            answers.push_back(std::move(answer));
          }
          // Raised after the answer is stored, so a count of `kRuns` means that `answers` is
          // complete.
          ++answered;
        },
        base::Runtime::Lane::Calls);
  }
  auto usage_pids = [&] {
    std::vector<int> pids;
    std::ifstream log(connection / "fake-runner.log");
    for (std::string line; std::getline(log, line);) {
      // The last line can be caught half written while a runner appends it.
      auto entry = base::Json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry["subcommand"] == "usage") pids.push_back(entry["pid"].get<int>());
    }
    return pids;
  };
  // The quit must not start before the lane is full; otherwise runs could still be starting for
  // reasons unrelated to the queue.
  ASSERT_TRUE(test::eventually([&] { return static_cast<int>(usage_pids().size()) == running; }));
  EXPECT_EQ(answered.load(), 0);

  request_quit(app, 0);
  ASSERT_TRUE(platform->wait_for([&] { return !platform->exits.empty(); })) << "the quit never exited";
  // Read again after the exit: a queued run that had started meanwhile would have added its own
  // pid to the log.
  auto pids = usage_pids();
  EXPECT_EQ(static_cast<int>(pids.size()), running) << "a queued run got going after the quit";
  for (int pid : pids) EXPECT_FALSE(test::process_running(pid)) << "runner " << pid << " outlived the quit";
  EXPECT_EQ(halts(), 1);
  // This wait also keeps the locals alive until the tasks, which hold them by reference, are done
  // with them.
  EXPECT_TRUE(test::eventually([&] { return answered.load() == kRuns; })) << answered.load();
  EXPECT_EQ(local_runner::runner_runs().running(), 0u);
  // Each page hears why its run ended, those ended at their start too.
  std::lock_guard<std::mutex> hold(answers_mutex);
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), "Quarn is quitting");
  }
}

}  // namespace
}  // namespace quarn::lifecycle
