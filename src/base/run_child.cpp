#include "base/run_child.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/utf8.hpp"

namespace quarn::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 65536;
constexpr std::string_view kTimedOut = "the program did not finish in time";
constexpr std::string_view kCapped = "the program wrote more than its output may hold";

std::unexpected<ChildError> error(ChildError::Kind kind, int os_error, std::string text) {
  return std::unexpected(ChildError{kind, os_error, std::move(text)});
}

std::unexpected<ChildError> io_error(int err) { return error(ChildError::Kind::io, err, os_error_text(err)); }

// Every error path ends the child and reaps it, so no run leaves a process or a zombie behind.
std::unexpected<ChildError> abandon(Child& child, std::unexpected<ChildError> why) {
  (void)child.kill();
  (void)child.wait();
  return why;
}

// One output stream being drained.
struct Drain {
  Fd fd;
  Capture limits;
  Captured got;
};

// Reads what is available straight into the stream's one buffer; false with errno set on a
// read error.
bool drain_some(Drain& stream) {
  char spill[kChunk];
  std::string& bytes = stream.got.bytes;
  for (;;) {
    const std::size_t want = std::min(kChunk, stream.limits.cap - stream.got.read);
    const bool kept = bytes.size() < stream.limits.keep;
    const std::size_t size = bytes.size();
    char* into = spill;
    if (kept) {
      // The string grows geometrically: at most about twice what came, never a second copy.
      bytes.resize(size + want);
      into = bytes.data() + size;
    }
    ssize_t n = ::read(stream.fd.get(), into, want);
    if (kept) bytes.resize(size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      stream.got.read += static_cast<std::size_t>(n);
      if (bytes.size() > stream.limits.keep) bytes.resize(stream.limits.keep);
      if (stream.got.read >= stream.limits.cap) {
        stream.got.capped = true;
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

int poll_timeout(std::optional<SteadyClock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

std::expected<RunOutput, ChildError> run_child(RunOptions options) {
  if (options.input) options.spawn.stdin_mode = Stdio::Pipe;
  auto started = start_child(options.spawn);
  if (!started) return std::unexpected(std::move(started.error()));
  Child& child = *started;
  if (options.children) options.children->add(child.signaller());

  std::optional<SteadyClock::time_point> deadline;
  if (options.time_limit) deadline = SteadyClock::now() + *options.time_limit;
  const std::string input = options.input ? std::move(*options.input) : std::string();
  Fd in = std::move(child.stdin_pipe());
  Drain out{std::move(child.stdout_pipe()), options.out, {}};
  Drain err{std::move(child.stderr_pipe()), options.err, {}};
  for (Fd* fd : {&in, &out.fd, &err.fd}) {
    if (*fd && !set_nonblocking(fd->get())) return abandon(child, io_error(errno));
  }
  if (in && input.empty()) in.reset();
  auto timed_out = [&] { return abandon(child, error(ChildError::Kind::timed_out, 0, std::string(kTimedOut))); };

  // The input is written while both outputs are drained, so a child that never reads its input,
  // or that writes much before reading, cannot stall us on a full pipe.
  std::size_t written = 0;
  std::optional<SteadyClock::time_point> stop_reading_at;  // set once the child is reaped
  while (in || out.fd || err.fd) {
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return timed_out();
    if (options.grace_after_exit && !stop_reading_at) {
      auto polled = child.try_wait();
      if (!polled) return abandon(child, error(ChildError::Kind::io, 0, std::move(polled.error())));
      if (*polled) stop_reading_at = now + *options.grace_after_exit;
    }
    // Everything the child wrote is in the pipes once it is reaped, and at least one drain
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
    std::optional<SteadyClock::time_point> wake_at;
    if (options.grace_after_exit) wake_at = stop_reading_at ? *stop_reading_at : now + options.exit_poll;
    if (deadline) wake_at = wake_at ? std::min(*wake_at, *deadline) : *deadline;
    int ready = ::poll(fds, count, poll_timeout(wake_at));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(child, io_error(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (static_cast<int>(i) == in_slot) {
        ssize_t n = ::write(in.get(), input.data() + written, std::min(kChunk, input.size() - written));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) return abandon(child, io_error(errno));
        written += static_cast<std::size_t>(n);
        // End of input once the whole text is out.
        if (written == input.size()) in.reset();
        continue;
      }
      if (!drain_some(*streams[i])) return abandon(child, io_error(errno));
      if (streams[i]->got.capped && options.end_on_cap)
        return abandon(child, error(ChildError::Kind::capped, 0, std::string(kCapped)));
    }
  }

  // Both streams are at their end (or capped, or given up after the exit); now the exit status.
  std::optional<ExitStatus> exit;
  if (deadline) {
    for (;;) {
      auto polled = child.try_wait();
      if (!polled) return abandon(child, error(ChildError::Kind::io, 0, std::move(polled.error())));
      if (*polled) {
        exit = **polled;
        break;
      }
      if (SteadyClock::now() >= *deadline) return timed_out();
      std::this_thread::sleep_for(options.exit_poll);
    }
  } else {
    auto waited = child.wait();
    if (!waited) return error(ChildError::Kind::io, 0, std::move(waited.error()));
    exit = *waited;
  }
  return RunOutput{*exit, std::move(out.got), std::move(err.got)};
}

std::expected<RunOutput, std::string> run_or_describe(RunOptions options, std::size_t kept,
                                                      const DescribeFailure& describe) {
  options.spawn.stderr_mode = Stdio::Pipe;
  options.err.keep = kept;
  auto ran = run_child(std::move(options));
  if (!ran) return std::unexpected(std::move(ran.error().text));
  if (!ran->status.success()) return std::unexpected(describe(ran->status, trim_ascii_space(ran->err.bytes)));
  return std::move(*ran);
}

DescribeFailure status_then_said(std::string_view prefix) {
  return [prefix = std::string(prefix)](const ExitStatus& status, std::string_view said) {
    std::string text = prefix + status.to_string() + ")";
    if (!said.empty()) text += ": " + std::string(said);
    return text;
  };
}

}  // namespace quarn::base
