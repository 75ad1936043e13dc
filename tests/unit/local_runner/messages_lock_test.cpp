// What the daemon messages hold the `children` lock for: the write of the line into the daemon's
// pipe, and not the runner subcommand that stands in when no daemon of ours takes it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <optional>
#include <sstream>

#include "command_fixture.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using test::kWs;

// Whether a thread of this process is inside poll() waiting to write to fd: read from the
// kernel's view of each thread's current system call and the pollfd it points at.
bool someone_waits_to_write(int fd) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::istringstream call(test::read_file(task.path() / "syscall").value_or(""));
    long number = -1;
    std::string first;
    if (!(call >> number >> first)) continue;
#ifdef SYS_poll
    if (number != SYS_poll && number != SYS_ppoll) continue;
#else
    if (number != SYS_ppoll) continue;
#endif
    pollfd watched{};
    int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) continue;
    const auto at = static_cast<off_t>(std::stoull(first, nullptr, 16));
    const bool read = ::pread(mem, &watched, sizeof watched, at) == static_cast<ssize_t>(sizeof watched);
    ::close(mem);
    if (read && watched.fd == fd && (watched.events & POLLOUT) != 0) return true;
  }
  return false;
}

class DaemonMessageLock : public test::RunnerCommand {
 protected:
  std::future<std::string> wake() {
    return std::async(std::launch::async,
                      [this] { return test::show(local_runner_wake(app_, main_, *state_, kWs, std::nullopt)); });
  }
};

TEST_F(DaemonMessageLock, AWriteThatWaitsForRoomKeepsTheLockUntilItGivesUp) {
  // A daemon of ours that never reads its stdin, with its pipe full.
  Json steering = unreachable();
  steering["daemon"]["readStdin"] = false;
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}}, steering);
  ASSERT_EQ(ensure_daemon(runtime(), dir, processes()), (base::Result<std::optional<Json>>(std::nullopt)));
  int fd = -1;
  {
    auto children = processes().children.lock();
    fd = children->at(dir.string()).stdin_pipe().get();
    ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    const std::string filler(4096, 'x');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }

  // The message waits for room (at most kDaemonMessageBound), then the subcommand answers.
  // The wait is short, so a busy machine may let it pass unseen: then it is tried again.
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    auto answer = wake();
    seen = test::eventually([&] {
      return someone_waits_to_write(fd) || answer.wait_for(0s) == std::future_status::ready;
    }) && answer.wait_for(0s) != std::future_status::ready;
    if (seen) {
      auto children = processes().children.lock();
      EXPECT_FALSE(someone_waits_to_write(fd)) << "the lock was free while the line waited for room";
    }
    EXPECT_EQ(answer.get(), R"(value {"ok":true,"subcommand":"wake"})");
  }
  EXPECT_TRUE(seen) << "no message was ever seen waiting for room";
}

TEST_F(DaemonMessageLock, TheStandInSubcommandRunsWithTheLockFree) {
  // No daemon of ours: the runner's own `wake` answers, slowly.
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}}, Json{{"wake", {{"delayMs", 20'000}}}});
  auto answer = wake();
  ASSERT_TRUE(test::eventually([&] { return !test::runner_runs(dir, "wake").empty(); }));
  const pid_t pid = test::runner_runs(dir, "wake")[0]["pid"].get<pid_t>();
  {
    auto children = processes().children.lock();
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the lock came free only once the runner had ended";
  }
  ::kill(pid, SIGKILL);
  EXPECT_NE(answer.get(), R"(value {"ok":true,"subcommand":"wake"})") << "the runner was killed before it answered";
}

}  // namespace
}  // namespace quarn::local_runner
