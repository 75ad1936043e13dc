#pragma once

// What a fault may not leave behind in the shell: a zombie child, an open descriptor, or a
// runtime job that never finishes. A Leftovers is made before a fault case and asked after it.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "local_runner/state.hpp"
#include "runtime_drains.hpp"
#include "test_support.hpp"

namespace quarn::local_runner::test {

using quarn::test::runtime_drains;

// Descriptors open in this process (the directory listing's own is in every count alike).
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// Children of this process that ended and were never reaped, with their command names.
inline std::vector<std::string> zombie_children() {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line, name, state, parent;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(5);
      if (line.starts_with("State:")) state = line.substr(6);
      if (line.starts_with("PPid:")) parent = line.substr(5);
    }
    std::stringstream trim(parent);
    trim >> parent;
    std::stringstream(name) >> name;
    if (parent == self && state.find('Z') != std::string::npos) found.push_back(it->path().filename().string() + " " + name);
  }
  return found;
}

// Kills and forgets the daemons the shell started, so that their stdin pipes close too.
inline void forget_children(RunnerProcesses& processes) {
  auto children = processes.children.lock();
  for (auto& [key, child] : *children) {
    (void)child.kill();
    (void)child.wait();
  }
  children->clear();
}

// The answer of `call`, which may be kept waiting by a process a fake runner left holding its
// pipes: past 60 s that process is killed so that the test reports instead of hanging.
template <class Call>
auto answer_of(Call call, GrandchildReaper& grandchild, const std::string& label) {
  auto pending = std::async(std::launch::async, std::move(call));
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << label << ": no answer 60 s into the case";
  }
  grandchild.kill();
  return pending.get();
}

class Leftovers {
 public:
  explicit Leftovers(std::string label) : label_(std::move(label)), descriptors_(open_descriptors()) {}

  // Call once the case and the command after it are done: no zombie while the daemons still
  // run, then no blocked job, then (daemons ended) the descriptors the case began with.
  void expect_none(RunnerProcesses& processes) const {
    EXPECT_EQ(zombie_children(), std::vector<std::string>{}) << label_ << ": a child was left unreaped";
    EXPECT_TRUE(runtime_drains()) << label_ << ": a runtime job was still running 30 s after the case";
    forget_children(processes);
    EXPECT_EQ(open_descriptors(), descriptors_) << label_ << ": descriptors open before the case and after it";
  }

 private:
  std::string label_;
  std::size_t descriptors_;
};

// An answer in one line, long strings cut, so that a 20 MiB value reads as its length.
inline std::string brief(const base::Result<base::Json>& answer) {
  std::string text = answer ? "value " + answer->dump() : "error " + answer.error();
  if (text.size() > 200) text = text.substr(0, 100) + "... (" + std::to_string(text.size()) + " bytes)";
  return text;
}

}  // namespace quarn::local_runner::test
