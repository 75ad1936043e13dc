#include "local_runner/cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "base/utf8.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr char kStatusSubcommand[] = "status";
constexpr std::size_t kFailureTextScalars = 1500;
constexpr std::size_t kChunk = 65536;

std::string os_error(int err) { return base::os_error_text(err); }

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Every error path ends the runner and reaps it, so no run leaves a process or a zombie behind.
base::Result<base::Json> abandon(base::Child& child, std::string text) {
  (void)child.kill();
  (void)child.wait();
  return base::fail(std::move(text));
}

// Bytes of standard error that can make up the failure text: no scalar value takes more than
// four, and each byte of an invalid sequence becomes at most one.
constexpr std::size_t kFailureTextBytes = kFailureTextScalars * 4;

// One output stream being drained: `cap` bounds what is read, `keep` what is kept of it (the
// rest is read and dropped).
struct Drain {
  base::Fd fd;
  std::string bytes;
  std::size_t cap = 0;
  std::size_t keep = std::string::npos;
  std::size_t read = 0;
  bool capped = false;
};

// Reads what is available straight into the stream's one buffer; false with errno set on a
// read error.
bool drain_some(Drain& stream) {
  char spill[kChunk];
  for (;;) {
    const std::size_t want = std::min(kChunk, stream.cap - stream.read);
    const bool kept = stream.bytes.size() < stream.keep;
    const std::size_t size = stream.bytes.size();
    char* into = spill;
    if (kept) {
      // The string grows geometrically: at most about twice what came, never a second copy.
      stream.bytes.resize(size + want);
      into = stream.bytes.data() + size;
    }
    ssize_t n = ::read(stream.fd.get(), into, want);
    if (kept) stream.bytes.resize(size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      stream.read += static_cast<std::size_t>(n);
      if (stream.bytes.size() > stream.keep) stream.bytes.resize(stream.keep);
      if (stream.read >= stream.cap) {
        // Closing our end lets a runner still writing see a broken pipe instead of blocking.
        stream.capped = true;
        stream.fd.reset();
        return true;
      }
      continue;
    }
    if (n == 0) {
      stream.fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::mutex limits_mutex;
TimeLimits limits;

int poll_timeout(SteadyClock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

TimeLimits time_limits() {
  std::lock_guard<std::mutex> hold(limits_mutex);
  return limits;
}

void set_time_limits(const TimeLimits& changed) {
  std::lock_guard<std::mutex> hold(limits_mutex);
  limits = changed;
}

std::optional<SteadyClock::duration> run_limit(std::string_view subcommand) {
  if (subcommand == "halt" || subcommand == "sync-workspace") return time_limits().upkeep;
  if (subcommand == "configure") return time_limits().configure;
  return std::nullopt;
}

base::SpawnOptions command(const fs::path& runtime_dir, const fs::path& connection_dir, std::string_view subcommand) {
  base::SpawnOptions options;
  options.argv = {(runtime_dir / "node").native(), (runtime_dir / "main.js").native(), std::string(subcommand),
                  "--data-dir", connection_dir.native()};
  std::vector<std::string> env;
  for (std::string_view name : kPassThroughEnvironment) {
    std::string key(name);
    // Values pass as the OS holds them: empty or not UTF-8, unchanged.
    if (const char* value = std::getenv(key.c_str())) env.push_back(key + "=" + value);
  }
  env.push_back("NODE_ENV=production");
  options.env = std::move(env);
  return options;
}

std::string failure_text(std::string_view stderr_bytes) {
  std::string decoded = base::decode_utf8_lossy(stderr_bytes);
  return std::string(base::trim_white_space(base::truncate_scalars(decoded, kFailureTextScalars)));
}

base::Result<base::Json> run_cli(const fs::path& runtime_dir, const fs::path& connection_dir, std::string_view subcommand,
                                 const std::optional<base::Json>& input) {
  return run_cli_with_limit(runtime_dir, connection_dir, subcommand, input, run_limit(subcommand));
}

base::Result<base::Json> run_cli_with_limit(const fs::path& runtime_dir, const fs::path& connection_dir,
                                            std::string_view subcommand, const std::optional<base::Json>& input,
                                            std::optional<SteadyClock::duration> limit) {
  const bool is_status = subcommand == kStatusSubcommand;
  base::SpawnOptions options = command(runtime_dir, connection_dir, subcommand);
  options.stdin_mode = input ? base::Stdio::Pipe : base::Stdio::Null;
  options.stdout_mode = base::Stdio::Pipe;
  options.stderr_mode = base::Stdio::Pipe;
  int start_error = 0;
  auto started = base::spawn(options, &start_error);
  // The bare OS text, as the page shows it; no words of ours around it.
  if (!started) return base::fail(start_error != 0 ? os_error(start_error) : std::move(started.error()));
  base::Child& child = *started;

  std::string input_text;
  base::Fd in;
  if (input) {
    input_text = base::to_json_text(*input);
    in = std::move(child.stdin_pipe());
    if (!in) return abandon(child, std::string(kRunnerInputUnavailable));
  }
  Drain out;
  Drain err;
  out.fd = std::move(child.stdout_pipe());
  err.fd = std::move(child.stderr_pipe());
  if (!out.fd) return abandon(child, std::string(kStatusOutputUnavailable));
  if (!err.fd) return abandon(child, std::string(kStatusErrorsUnavailable));
  out.cap = err.cap = is_status ? kStatusReadCap : kRunReadCap;
  if (!is_status) err.keep = kFailureTextBytes;

  std::optional<SteadyClock::time_point> deadline;
  if (is_status) {
    deadline = SteadyClock::now() + time_limits().status;
  } else if (limit) {
    deadline = SteadyClock::now() + *limit;
  }
  const std::string_view timed_out = is_status ? kStatusTimedOut : kRunTimedOut;

  for (base::Fd* fd : {&in, &out.fd, &err.fd}) {
    if (*fd && !set_nonblocking(fd->get())) return abandon(child, os_error(errno));
  }
  if (in && input_text.empty()) in.reset();

  // The input is written while both outputs are drained, so a runner that never reads its
  // input, or that writes much before reading, cannot stall the shell on a full pipe.
  std::size_t written = 0;
  std::optional<SteadyClock::time_point> stop_reading_at;  // set once the runner is reaped
  while (in || out.fd || err.fd) {
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return abandon(child, std::string(timed_out));
    if (!stop_reading_at) {
      auto polled = child.try_wait();
      if (!polled) return abandon(child, std::move(polled.error()));
      if (*polled) stop_reading_at = now + kOutputGraceAfterExit;
    }
    // Everything the runner wrote is in the pipes once it is reaped, and at least one drain
    // follows the reap: only what something else still holds open is given up.
    if (stop_reading_at && now >= *stop_reading_at) break;
    pollfd fds[3];
    nfds_t count = 0;
    Drain* streams[3] = {nullptr, nullptr, nullptr};
    int in_slot = -1;
    if (in) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    for (Drain* stream : {&out, &err}) {
      if (!stream->fd) continue;
      streams[count] = stream;
      fds[count++] = {stream->fd.get(), POLLIN, 0};
    }
    // Woken often enough to notice the exit while something else holds the pipes.
    auto wake_at = stop_reading_at ? *stop_reading_at : now + kExitPollInterval;
    if (deadline) wake_at = std::min(wake_at, *deadline);
    int ready = ::poll(fds, count, poll_timeout(wake_at));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(child, os_error(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (static_cast<int>(i) == in_slot) {
        ssize_t n = ::write(in.get(), input_text.data() + written, std::min(kChunk, input_text.size() - written));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) return abandon(child, os_error(errno));
        written += static_cast<std::size_t>(n);
        // End of input once the whole text is out.
        if (written == input_text.size()) in.reset();
        continue;
      }
      if (!drain_some(*streams[i])) return abandon(child, os_error(errno));
      // Only `status` waits for the exit to give its verdict on size; any other run that floods
      // is ended here, since it may never end by itself.
      if (streams[i]->capped && !is_status) return abandon(child, std::string(kInvalidRunnerResponse));
    }
  }

  // Both streams are at their end (or capped, or given up after the exit); now the exit status.
  std::optional<base::ExitStatus> exit;
  if (deadline) {
    for (;;) {
      auto polled = child.try_wait();
      if (!polled) return abandon(child, std::move(polled.error()));
      if (*polled) {
        exit = **polled;
        break;
      }
      if (SteadyClock::now() >= *deadline) return abandon(child, std::string(timed_out));
      std::this_thread::sleep_for(kExitPollInterval);
    }
  } else {
    auto waited = child.wait();
    if (!waited) return base::fail(std::move(waited.error()));
    exit = *waited;
  }
  // A stream's verdict counts only once the runner has exited.
  if (out.capped || err.capped) return base::fail(kStatusTooLarge);

  if (exit->success()) {
    auto value = base::parse_large_json(out.bytes);
    out.bytes = std::string();  // before the value travels on
    if (!value) return base::fail(kInvalidRunnerResponse);
    return std::move(*value);
  }
  return base::fail(failure_text(err.bytes));
}

}  // namespace quarn::local_runner
