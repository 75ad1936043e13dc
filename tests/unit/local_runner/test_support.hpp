#pragma once

// Helpers shared by the runner bridge tests: the clock, a fake platform and window, temporary
// directories and a resource folder holding the fake runner.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "fakes.hpp"
#include "helpers.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#ifndef QUARN_FIXTURES_DIR
#error "QUARN_FIXTURES_DIR must name tests/fixtures"
#endif

namespace quarn::local_runner::test {

namespace fs = std::filesystem;

using base::ManualClock;
using quarn::test::eventually;
using quarn::test::FakePlatform;
using quarn::test::FakeWindow;
using quarn::test::read_file;
using quarn::test::ScopedEnv;
using quarn::test::TempDir;
using quarn::test::write_file;

// The machine's Node.js, as `command -v node` finds it; empty when there is none.
inline fs::path machine_node() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream split(dirs);
  for (std::string dir; std::getline(split, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate);
  }
  return {};
}

inline fs::path fixture_runner_script() { return fs::path(QUARN_FIXTURES_DIR) / "runner" / "main.js"; }

// A resource directory whose local-runner folder links `node` to the machine's Node.js and
// `main.js` to the fake runner.
inline fs::path make_resource_dir(const fs::path& root) {
  fs::path runtime = root / "local-runner";
  fs::create_directories(runtime);
  fs::create_symlink(machine_node(), runtime / "node");
  fs::create_symlink(fixture_runner_script(), runtime / "main.js");
  return root;
}

// The lines of the fake runner's log in dir for one subcommand; a torn line is skipped.
inline std::vector<base::Json> runner_runs(const fs::path& dir, const std::string& subcommand) {
  std::vector<base::Json> found;
  auto log = read_file(dir / "fake-runner.log");
  if (!log) return found;
  std::stringstream lines(*log);
  for (std::string line; std::getline(lines, line);) {
    auto entry = base::Json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry["subcommand"] == subcommand) found.push_back(entry);
  }
  return found;
}

// The raw bytes behind a hex field of the fake runner's log.
inline std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// NUL-terminated parts, as /proc/self/cmdline and /proc/self/environ hold them.
inline std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : bytes) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

// A holder that throws while it holds the lock leaves the mutex poisoned.
template <class T>
void poison(base::PoisonableMutex<T>& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// The calls a fake program logged in path: each a line "--" and then its arguments, one a line.
inline std::vector<std::vector<std::string>> logged_calls(const fs::path& path) {
  std::vector<std::vector<std::string>> calls;
  std::stringstream lines(read_file(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line == "--") {
      calls.emplace_back();
    } else if (!calls.empty()) {
      calls.back().push_back(line);
    }
  }
  return calls;
}

// Kills the process a fake runner left behind in dir, so that none outlives the test.
class GrandchildReaper {
 public:
  explicit GrandchildReaper(fs::path dir) : pid_file_(std::move(dir) / "fake-runner.grandchild.pid") {}
  ~GrandchildReaper() { kill(); }
  GrandchildReaper(const GrandchildReaper&) = delete;
  GrandchildReaper& operator=(const GrandchildReaper&) = delete;
  bool started() const { return fs::exists(pid_file_); }
  void kill() {
    auto text = read_file(pid_file_);
    if (!text) return;
    if (pid_t pid = static_cast<pid_t>(std::atol(text->c_str())); pid > 0) ::kill(pid, SIGKILL);
    fs::remove(pid_file_);
  }

 private:
  fs::path pid_file_;
};

// Ends the daemons a test started so that none outlives it.
inline void end_children(RunnerProcesses& processes) {
  auto children = processes.children.lock();
  for (auto& [key, child] : *children) {
    (void)child.kill();
    (void)child.wait();
  }
}

}  // namespace quarn::local_runner::test
