// The program as started by a user whose launcher closed its standard streams.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "processes.hpp"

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

// Our environment with the program pointed at server.
std::vector<std::string> program_environment(const quarn::gui_test::HttpServer& server) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("QUARN_DESKTOP_URL=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("QUARN_DESKTOP_URL=" + server.origin());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

TEST(Entry, ReopensClosedStandardStreamsOnDevNullAndIgnoresSigpipe) {
  quarn::gui_test::HttpServer server;
  server.serve("/desktop", "<p>desktop</p>");
  auto env = program_environment(server);
  auto envp = pointers(env);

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

// WebKit's processes among pid's children (or the sandbox each runs in).
std::vector<pid_t> web_processes_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& [child, command] : quarn::gui_test::children_of(pid)) {
    if (command.rfind("WebKit", 0) == 0 || command == "bwrap") found.push_back(child);
  }
  return found;
}

// A page stuck in a loop never reads the request to close: ended by SIGTERM, the program still
// takes its web process with it.
TEST(Entry, EndedBySignalTheProgramTakesItsWebProcessesWithIt) {
  quarn::gui_test::HttpServer server;
  server.serve("/desktop", "<p>desktop</p><script>fetch('/spinning').finally(() => { for (;;) {} });</script>");
  server.serve("/spinning", "");
  auto env = program_environment(server);
  auto envp = pointers(env);
  std::string program = QUARN_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // A start-up on a busy machine may take long: only a page that never loads fails here.
  bool spinning = quarn::gui_test::run_until([&] { return !server.requests_for("/spinning").empty(); },
                                             "the page's loop", nullptr, std::chrono::seconds(120));
  std::vector<pid_t> web;
  if (spinning) {
    quarn::gui_test::run_until([&] { return !(web = web_processes_of(pid)).empty(); }, "the web process");
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(spinning);
  ASSERT_FALSE(web.empty());
  for (pid_t process : web) {
    EXPECT_TRUE(quarn::gui_test::run_until([&] { return !quarn::test::process_running(process); }, "the web process's end"))
        << "web process " << process << " outlived the program";
  }
}

}  // namespace
