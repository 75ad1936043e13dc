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

namespace quarn::test {

class FakeOpener {
 public:
  FakeOpener() {
    dir_ = std::filesystem::temp_directory_path() / ("quarn-opener-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    log_ = dir_ / "log";
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    set_path(std::string(QUARN_FIXTURES_DIR) + "/bin:" + saved_path_);
    ::setenv("FAKE_OPENER_LOG", log_.c_str(), 1);
    for (const char* name : {"FAKE_OPENER_EXIT", "FAKE_OPENER_SIGNAL", "FAKE_OPENER_HOLD"}) ::unsetenv(name);
  }
  ~FakeOpener() {
    release();
    set_path(saved_path_);
    for (const char* name : {"FAKE_OPENER_LOG", "FAKE_OPENER_EXIT", "FAKE_OPENER_SIGNAL", "FAKE_OPENER_HOLD"}) {
      ::unsetenv(name);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Without any opener on the search path.
  void remove_from_path() { set_path((dir_ / "empty").string()); }
  // The desktop's own opener again.
  void restore_path() { set_path(saved_path_); }
  void exit_with(int code) { ::setenv("FAKE_OPENER_EXIT", std::to_string(code).c_str(), 1); }
  void die_by(const char* signal) { ::setenv("FAKE_OPENER_SIGNAL", signal, 1); }
  // The opener stays until release().
  void hold() {
    auto hold = dir_ / "hold";
    std::ofstream(hold) << "x";
    ::setenv("FAKE_OPENER_HOLD", hold.c_str(), 1);
  }
  void release() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "hold", ignored);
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
  static int& counter() {
    static int n = 0;
    return n;
  }
  static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::string saved_path_;
};

}  // namespace quarn::test
