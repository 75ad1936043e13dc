#pragma once

// The children of a process, read from /proc: WebKit's helpers are children of the program
// that made them.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "helpers.hpp"

namespace quarn::gui_test {

// (pid, command name as the kernel keeps it: at most 15 bytes) of each child of parent.
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = quarn::test::read_proc_file(it->path() / "stat");
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    if (std::atoi(text.c_str() + close + 4) != parent) continue;
    found.emplace_back(std::stoi(name), text.substr(open + 1, close - open - 1));
  }
  return found;
}

}  // namespace quarn::gui_test
