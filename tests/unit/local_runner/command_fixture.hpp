#pragma once

// The command world with the runner's processes in view: the daemons a test started end with it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "command_world.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/dirs.hpp"

namespace quarn::local_runner::test {

using namespace std::chrono_literals;

inline constexpr const char* kWs = kWorkspace;

inline mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class RunnerCommand : public CommandWorld {
 protected:
  void TearDown() override { end_children(processes()); }

  RunnerProcesses& processes() { return *state_->processes; }
  void remove_runner() { fs::remove(runtime() / "node"); }

  // A connection directory whose record is exactly `record`.
  fs::path connect(const std::string& name, const base::Json& record, const base::Json& steering = base::Json::object()) {
    fs::path dir = root() / name;
    write_file(dir / "connection.json", record.dump());
    steer(dir, steering);
    return dir;
  }
  fs::path connect(const std::string& name) { return connect(name, base::Json{{"workspaceId", name}}); }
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
};

}  // namespace quarn::local_runner::test
