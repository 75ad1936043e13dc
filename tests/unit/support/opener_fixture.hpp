#pragma once

// Puts the fake xdg-open first on PATH and reads back what it was started with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "helpers.hpp"

namespace quarn::test {

class FakeOpener {
 public:
  FakeOpener() : log_(dir_.path() / "log") {}
  ~FakeOpener() { release(); }

  // Without any opener on the search path.
  void remove_from_path() { ::setenv("PATH", (dir_.path() / "empty").c_str(), 1); }
  // The desktop's own opener again.
  void restore_path() { ::setenv("PATH", saved_path_.c_str(), 1); }
  void exit_with(int code) { ::setenv("FAKE_OPENER_EXIT", std::to_string(code).c_str(), 1); }
  void die_by(const char* signal) { ::setenv("FAKE_OPENER_SIGNAL", signal, 1); }
  // The opener stays until release().
  void hold() {
    auto hold = dir_.path() / "hold";
    std::ofstream(hold) << "x";
    ::setenv("FAKE_OPENER_HOLD", hold.c_str(), 1);
  }
  void release() {
    std::error_code ignored;
    std::filesystem::remove(dir_.path() / "hold", ignored);
  }

  // The argument vectors of every run so far, in order.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--") {
        all.emplace_back();
      } else if (!all.empty()) {
        all.back().push_back(line);
      }
    }
    return all;
  }

 private:
  static std::string fixtures_first() {
    const char* path = std::getenv("PATH");
    return std::string(QUARN_FIXTURES_DIR) + "/bin:" + (path ? path : "");
  }

  TempDir dir_;
  std::filesystem::path log_;
  std::string saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Each put back as it was at the end.
  ScopedEnv path_{"PATH", fixtures_first().c_str()};
  ScopedEnv log_env_{"FAKE_OPENER_LOG", log_.c_str()};
  ScopedEnv exit_{"FAKE_OPENER_EXIT", nullptr};
  ScopedEnv signal_{"FAKE_OPENER_SIGNAL", nullptr};
  ScopedEnv hold_{"FAKE_OPENER_HOLD", nullptr};
};

}  // namespace quarn::test
