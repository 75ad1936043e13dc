#pragma once

// A world for the runner command bodies: the base URL, a platform whose local data and
// resources live in a temporary directory with the fake runner as the bundled runner, the
// bridge's state on a manual clock, and the main window on a page of the base URL's origin.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"
#include "test_support.hpp"

namespace quarn::local_runner::test {

inline constexpr char kBase[] = "https://app.example.test";
inline constexpr char kRootName[] = "https___app.example.test";
inline constexpr char kWorkspace[] = "0a1b2c3d-0000-4000-8000-00000000000a";

// An answer as one line, for comparing answers and errors alike.
inline std::string show(const base::Result<base::Json>& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error();
}
inline std::string show(const base::Status& status) { return status ? "done" : "error " + status.error(); }

class CommandWorld : public testing::Test {
 protected:
  CommandWorld()
      : env_("QUARN_DESKTOP_URL", kBase),
        platform_(std::make_shared<FakePlatform>()),
        app_(platform_),
        state_(std::make_shared<LocalRunnerState>(clock_)),
        main_(std::make_shared<FakeWindow>("main", std::string(kBase) + "/desktop")) {
    platform_->data_dir = temp_.path() / "data";
    platform_->resources = temp_.path() / "resources";
    app_.manage(state_);
  }
  void SetUp() override {
    if (machine_node().empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no node on PATH";
      GTEST_SKIP() << "no node on PATH";
    }
    // The shell ignores SIGPIPE; so does this program, or a write to a gone runner would end it.
    std::signal(SIGPIPE, SIG_IGN);
    make_resource_dir(temp_.path() / "resources");
  }

  fs::path root() const { return temp_.path() / "data" / "local-execution" / kRootName; }
  fs::path runtime() const { return temp_.path() / "resources" / "local-runner"; }

  // A connection directory as the runner leaves it: its record names the workspace and holds
  // `record` besides, and the fake runner follows `steering`.
  fs::path connect(const std::string& name, base::Json record = base::Json::object(),
                   const base::Json& steering = base::Json::object(), const std::string& workspace = kWorkspace) {
    fs::path dir = root() / name;
    record["workspaceId"] = workspace;
    write_file(dir / "connection.json", record.dump());
    steer(dir, steering);
    return dir;
  }
  static void steer(const fs::path& dir, const base::Json& steering) {
    write_file(dir / "fake-runner.json", steering.dump());
  }
  static std::vector<base::Json> runs(const fs::path& dir, const std::string& subcommand) {
    return runner_runs(dir, subcommand);
  }
  // What one logged run read on its standard input, and its arguments after the runner script.
  static std::string stdin_of(const base::Json& run) { return unhex(run["stdinHex"]); }
  static std::vector<std::string> args_of(const base::Json& run) {
    auto argv = split_nul(unhex(run["cmdlineHex"]));
    return std::vector<std::string>(argv.begin() + (argv.size() < 2 ? 0 : 2), argv.end());
  }
  // Puts the fake desktop programs of tests/fixtures/bin first on PATH for the rest of the test.
  void use_fake_programs() {
    std::string path = (fs::path(QUARN_FIXTURES_DIR) / "bin").string() + ":" + std::getenv("PATH");
    fake_path_.emplace("PATH", path.c_str());
  }
  // Entries of the connection root, to show that a call created nothing.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
  ScopedEnv env_;
  ManualClock clock_;
  std::shared_ptr<FakePlatform> platform_;
  shell::App app_;
  std::shared_ptr<LocalRunnerState> state_;
  std::shared_ptr<FakeWindow> main_;
  std::optional<ScopedEnv> fake_path_;
};

}  // namespace quarn::local_runner::test
