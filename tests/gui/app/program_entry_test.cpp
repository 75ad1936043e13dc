// The program as started by a user whose launcher closed its standard streams.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "main_loop.hpp"

extern char** environ;

namespace {

std::string link_of(pid_t pid, int fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "(" + error.message() + ")" : target.string();
}

// The SigIgn mask of /proc/<pid>/status; bit n-1 stands for signal n.
unsigned long long ignored_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

TEST(Entry, ReopensClosedStandardStreamsOnDevNullAndIgnoresSigpipe) {
  quarn::gui_test::HttpServer server;
  server.serve("/desktop", "<p>desktop</p>");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("QUARN_DESKTOP_URL=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("QUARN_DESKTOP_URL=" + server.origin());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, 0);
  posix_spawn_file_actions_addclose(&actions, 1);
  std::string program = QUARN_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once the page is asked for, start-up has opened its files: none of them took 0 or 1.
  bool asked = quarn::gui_test::run_until([&] { return !server.requests_for("/desktop").empty(); },
                                          "the desktop page request");
  std::string in = link_of(pid, 0), out = link_of(pid, 1);
  auto ignored = ignored_signals(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(asked);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1))) << std::hex << ignored;
}

}  // namespace
