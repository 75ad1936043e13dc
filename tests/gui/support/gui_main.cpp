// The main of every GUI test program: private per-user directories, then GTK, then the tests.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace {

int run_tests(int argc, char** argv, const std::string& base) {
  for (const char* dir : {"home", "data", "config", "cache"}) std::filesystem::create_directories(base + "/" + dir);
  setenv("HOME", (base + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  // Settings and accessibility are services of the session bus, which run with the bus's own
  // home folder: keep the settings in memory, and start no accessibility bus (the toolkit loads
  // no bridge to it, and the web engine is given an address of it that leads nowhere).
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run the GUI tests under xvfb-run and dbus-run-session\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

volatile sig_atomic_t stop_asked = 0;

void ask_stop(int) { stop_asked = 1; }

void kill_children() {
  std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid; list >> pid;) ::kill(pid, SIGKILL);
}

// Reaps the tests and every process they leave, the web engine's helpers among them, which may
// still write into the folders as they end; what still runs 10 s after the tests is killed.
int reap_all(pid_t tests) {
  int rc = 1;
  auto grace_ends = std::chrono::steady_clock::time_point::max();
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == ECHILD) return rc;
    if (pid == tests) {
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      grace_ends = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }
    if (pid > 0) continue;
    if (stop_asked || std::chrono::steady_clock::now() >= grace_ends) kill_children();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: no test may touch the user's own directories, and the folder
  // that stands in for them goes with the run, however the tests end.
  std::string root_template = (std::filesystem::temp_directory_path() / "quarn-gui-XXXXXX").string();
  const char* root = mkdtemp(root_template.data());
  if (!root) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string base(root);
  // The tests run in a child, whose orphans become ours to reap.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t tests = ::fork();
  if (tests < 0) {
    std::perror("fork");
    return 1;
  }
  if (tests == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::exit(run_tests(argc, argv, base));
  }
  // A run stopped from outside (ctest's timeout, Ctrl-C) still removes the folder.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, ask_stop);
  int rc = reap_all(tests);
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return rc;
}
