#include "local_runner/supervise.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/fd.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/control.hpp"

namespace quarn::local_runner {
namespace {

constexpr char kDaemonSubcommand[] = "daemon";
constexpr char kDesktopManaged[] = "--desktop-managed";

// Only a non-negative integer counts as progress; floats, negatives and text do not.
std::optional<std::uint64_t> counting_progress(const base::Json& status) {
  if (!status.is_object()) return std::nullopt;
  auto it = status.find("progress");
  if (it == status.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool member_is_true(const base::Json& status, const char* name) {
  if (!status.is_object()) return false;
  auto it = status.find(name);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

// Updates the directory's health record with this read; answers whether the daemon is stalled.
base::Result<bool> evaluate_health(RunnerProcesses& processes, const std::string& key, const std::optional<base::Json>& status,
                                   Instant now) {
  auto health = processes.health.lock();
  if (health.poisoned()) return base::fail(kHealthUnavailable);
  auto& record = health->try_emplace(key, RunnerHealth::fresh(now)).first->second;
  // A directory looked at rarely must not be judged by clocks that ran while nobody looked.
  if (now - record.checked_at > kCheckGap) {
    record.progress_at = now;
    record.unreachable_since.reset();
  }
  record.checked_at = now;
  if (!status) {
    if (!record.unreachable_since) record.unreachable_since = now;
    return now - *record.unreachable_since >= kUnreachableLimit;
  }
  record.unreachable_since.reset();
  auto progress = counting_progress(*status);
  if (!progress) {
    if (record.progress) {
      record.progress.reset();
      record.progress_at = now;
    }
    return false;
  }
  if (record.progress != progress) {
    record.progress = progress;
    record.progress_at = now;
  }
  return now - record.progress_at >= kNoProgressLimit;
}

// Starts the shell's own daemon for the directory; `children` is held by the caller.
base::Result<std::optional<base::Json>> start_daemon(const std::filesystem::path& runtime_dir,
                                                     const std::filesystem::path& connection_dir,
                                                     RunnerProcesses& processes, const std::string& key,
                                                     std::unordered_map<std::string, base::Child>& children) {
  if (auto made = processes.set_available(connection_dir, false); !made) return base::fail(std::move(made.error()));
  {
    auto restarts = processes.restarts.lock();
    if (restarts.poisoned()) return base::fail(kRunnerStateUnavailable);
    auto& times = (*restarts)[key];
    auto now = processes.clock.now();
    std::erase_if(times, [&](Instant t) { return now - t >= kRestartWindow; });
    if (times.size() >= kRestartLimit) return base::fail(kRepeatedlyFailedToStart);
    // Counted from here on, whether or not the start below succeeds.
    times.push_back(processes.clock.now());
  }

  auto log_path = connection_dir / kDaemonLog;
  // O_NONBLOCK: a FIFO in the log's place would otherwise hold us, and the setup lock, until
  // someone reads it. The daemon is given a blocking file.
  base::Fd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!log) return base::fail(base::os_error_text(errno));
  if (!base::clear_nonblocking(log.get())) return base::fail(base::os_error_text(errno));
  base::Fd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!log_copy) return base::fail(base::os_error_text(errno));

  base::SpawnOptions options = command(runtime_dir, connection_dir, kDaemonSubcommand);
  options.argv.emplace_back(kDesktopManaged);
  options.stdin_mode = base::Stdio::Pipe;
  options.stdout_mode = base::Stdio::Fd;
  options.stdout_fd = log_copy.get();
  options.stderr_mode = base::Stdio::Fd;
  options.stderr_fd = log.get();
  auto child = base::start_child(options);
  // The bare OS text, as run_cli answers a failed start.
  if (!child) return base::fail(child.error().bare_text());
  log_copy.reset();
  log.reset();
  // Messages are written under the `children` lock: a daemon that stops reading its stdin
  // must make them fail quickly rather than block everyone waiting for that lock.
  if (int fd = child->stdin_pipe().get(); fd >= 0) (void)base::set_nonblocking(fd);
  children.insert_or_assign(key, std::move(*child));

  {
    auto health = processes.health.lock();
    if (health.poisoned()) return base::fail(kHealthUnavailable);
    health->insert_or_assign(key, RunnerHealth::fresh(processes.clock.now()));
  }
  {
    auto background = processes.background_dirs.lock();
    if (background.poisoned()) return base::fail(kBackgroundUnavailable);
    background->try_emplace(key);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<base::Json>> ensure_daemon(const std::filesystem::path& runtime_dir,
                                                      const std::filesystem::path& connection_dir,
                                                      RunnerProcesses& processes) {
  auto key = directory_key(connection_dir);
  if (!key) return base::fail(std::move(key.error()));
  if (processes.quitting.load()) return base::fail(kStoppingBeforeQuit);

  std::optional<base::Json> status;
  if (auto read = read_status(runtime_dir, connection_dir)) status = std::move(*read);
  auto now = processes.clock.now();

  auto stalled = evaluate_health(processes, *key, status, now);
  if (!stalled) return base::fail(std::move(stalled.error()));

  if (status && !*stalled) {
    auto available = processes.set_available(connection_dir, !member_is_true(*status, "revoked"));
    if (!available) return base::fail(std::move(available.error()));
    if (!member_is_true(*status, "stopping")) {
      auto restarts = processes.restarts.lock();
      if (!restarts.poisoned()) restarts->erase(*key);
    }
    return status;
  }

  // A stop may have begun while the status was read.
  if (processes.quitting.load()) return base::fail(kQuitting);

  auto children = processes.children.lock();
  if (children.poisoned()) return base::fail(kRunnerStateUnavailable);
  if (auto it = children->find(*key); it != children->end()) {
    auto exited = it->second.try_wait();
    if (!exited) return base::fail(std::move(exited.error()));
    if (!exited->has_value()) {
      if (!*stalled) {
        if (auto made = processes.set_available(connection_dir, true); !made) return base::fail(std::move(made.error()));
        return std::nullopt;
      }
      base::diagnostic(kRestartingStalled);
      if (auto killed = it->second.kill(); !killed) return base::fail(std::move(killed.error()));
      if (auto waited = it->second.wait(); !waited) return base::fail(std::move(waited.error()));
      return start_daemon(runtime_dir, connection_dir, processes, *key, *children);
    }
  }
  // Someone else's daemon still answers: never start a second one beside it.
  if (status) return base::fail(kStoppedResponding);
  return start_daemon(runtime_dir, connection_dir, processes, *key, *children);
}

base::Status write_daemon_line(base::Child& daemon, std::string_view line) {
  int fd = daemon.stdin_pipe().get();
  if (fd < 0) return base::fail(base::os_error_text(EBADF));
  auto deadline = std::chrono::steady_clock::now() + kDaemonMessageBound;
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::os_error_text(errno));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::fail(base::os_error_text(ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return base::fail(base::os_error_text(errno));
  }
  return {};
}

}  // namespace quarn::local_runner
