#pragma once

// A fixture for the runner command bodies: an application handle over a fake platform with the
// bridge's state on a manual clock, the main window on the base URL, and the fake runner in the
// resource folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "local_runner/commands.hpp"
#include "local_runner/dirs.hpp"
#include "test_support.hpp"

namespace quarn::local_runner::test {

using namespace std::chrono_literals;

inline constexpr char kBase[] = "https://app.example.test";
inline constexpr char kRootName[] = "https___app.example.test";
inline constexpr char kWs[] = "0a1b2c3d-0000-4000-8000-00000000000a";

inline mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class RunnerCommand : public testing::Test {
 protected:
  RunnerCommand()
      : env_("QUARN_DESKTOP_URL", kBase), platform_(std::make_shared<FakePlatform>()), app_(platform_),
        state_(std::make_shared<LocalRunnerState>(clock_)),
        main_(std::make_shared<FakeWindow>("main", std::string(kBase) + "/desktop")) {
    platform_->local_data = temp_.path() / "data";
    platform_->resources = temp_.path() / "resources";
    app_.manage(state_);
  }
  void SetUp() override {
    if (machine_node().empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no node on PATH";
      GTEST_SKIP() << "no node on PATH";
    }
    // The shell ignores SIGPIPE; a write to a gone daemon must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    make_resource_dir(temp_.path() / "resources");
  }
  void TearDown() override { end_children(processes()); }

  fs::path root() const { return temp_.path() / "data" / "local-execution" / kRootName; }
  fs::path runtime() const { return temp_.path() / "resources" / "local-runner"; }
  RunnerProcesses& processes() { return *state_->processes; }
  void remove_runner() { fs::remove(runtime() / "node"); }

  // A connection directory as the runner leaves it: its record and the fake runner's steering.
  fs::path connect(const std::string& name, const base::Json& record, const base::Json& steering = base::Json::object()) {
    fs::path dir = root() / name;
    write_file(dir / "connection.json", record.dump());
    steer(dir, steering);
    return dir;
  }
  fs::path connect(const std::string& name) { return connect(name, base::Json{{"workspaceId", name}}); }
  static void steer(const fs::path& dir, const base::Json& steering) { write_file(dir / "fake-runner.json", steering.dump()); }
  // The runner's status as its `status` subcommand answers it (no daemon endpoint is announced).
  static base::Json answering(const base::Json& status, base::Json steering = base::Json::object()) {
    steering["status"] = {{"stdout", status.dump()}};
    return steering;
  }
  // A runner whose status cannot be read, whose daemon starts but never announces an endpoint.
  static base::Json unreachable() {
    return base::Json{{"status", {{"exitCode", 1}, {"stderr", "no status"}}}, {"daemon", {{"control", "silent"}}}};
  }

  bool has_child(const fs::path& dir) {
    auto children = processes().children.lock();
    return children->contains(dir.string());
  }
  bool in_background(const std::string& key) {
    auto set = processes().background_dirs.lock();
    return set->contains(key);
  }

  template <class Pred>
  static bool wait_until(Pred pred, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  TempDir temp_;
  ScopedEnv env_;
  ManualClock clock_;
  std::shared_ptr<FakePlatform> platform_;
  shell::App app_;
  std::shared_ptr<LocalRunnerState> state_;
  std::shared_ptr<FakeWindow> main_;
};

}  // namespace quarn::local_runner::test
