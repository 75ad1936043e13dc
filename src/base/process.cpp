/*
 * Starts child processes through posix_spawnp and follows them until they are reaped. start_child
 * checks the options, prepares the descriptors in the parent, records what the child must do as
 * file actions and attributes, and returns a Child with the pid and the parent's pipe ends. That
 * Child and the ChildSignal handles made from it share one state: a mutex and the exit status.
 * Reaping and signalling both happen under this mutex, and a reap stores the status before
 * unlocking. So while the lock is held and the status is empty, pid_ still names this child, as
 * long as nothing else in the process reaps it.
 */
#include "base/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarn::base {

namespace {

constexpr std::string_view kStartFailed = "failed to start ";
constexpr std::string_view kNoProgram = "failed to start: no program given";
constexpr std::string_view kNulByte = "argument, environment entry or directory contains a NUL byte";
constexpr std::string_view kNoDescriptor = "no descriptor given for a stream";
constexpr std::string_view kNotOwned = "the child is no longer owned by this handle";
constexpr std::string_view kExitPrefix = "exit status: ";
constexpr std::string_view kSignalPrefix = "signal: ";
constexpr std::string_view kCoreSuffix = " (core dumped)";
constexpr std::string_view kOtherPrefix = "wait status: ";

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A descriptor the child receives must not sit on 0, 1 or 2, where an earlier dup2 of the
// file actions could overwrite it before it is used.
int dup_high(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Owns the spawn file actions. Destroy may run only on an initialised object and only once, hence
// the ok_ flag and the deleted copies.
class SpawnFiles {
 public:
  SpawnFiles() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFiles() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The child's side of one standard stream, prepared in the parent.
struct StreamPlan {
  Fd source;   // what the child's stream becomes (owned here, close-on-exec, >= 3)
  Fd parent;   // the parent's end of a pipe
  bool inherit = false;
};

// Returns 0 or an errno.
int plan_stream(int target, Stdio mode, int given_fd, const Fd& null_fd, StreamPlan& plan) {
  switch (mode) {
    case Stdio::Inherit:
      plan.inherit = true;
      return 0;
    case Stdio::Null: {
      // Each stream gets a duplicate of its own, since the plan owns its source and null_fd may
      // serve up to three streams.
      int fd = dup_high(null_fd.get());
      if (fd < 0) return errno;
      plan.source = Fd(fd);
      return 0;
    }
    case Stdio::Fd: {
      if (given_fd < 0) return EBADF;
      int fd = dup_high(given_fd);
      if (fd < 0) return errno;
      plan.source = Fd(fd);
      return 0;
    }
    case Stdio::Pipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) return errno;
      Fd read_end(ends[0]), write_end(ends[1]);
      Fd& child_end = target == STDIN_FILENO ? read_end : write_end;
      // pipe2 takes the lowest free numbers, so an end can land below 3 when this process runs
      // with a standard stream closed. If the ends are 0 and 3, a stdin pipe's read end moves from
      // 0 to 4 or above.
      if (child_end.get() < 3) {
        int fd = dup_high(child_end.get());
        if (fd < 0) return errno;
        child_end = Fd(fd);
      }
      if (target == STDIN_FILENO) {
        plan.source = std::move(read_end);
        plan.parent = std::move(write_end);
      } else {
        plan.source = std::move(write_end);
        plan.parent = std::move(read_end);
      }
      return 0;
    }
  }
  return EINVAL;
}

// For options turned down before any system call: os_error stays 0, so bare_text() gives the text
// itself.
std::unexpected<ChildError> refuse(std::string text) {
  return std::unexpected(ChildError{ChildError::Kind::start, 0, std::move(text)});
}

}  // namespace

// ---- ExitStatus

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

// On Linux a raw status of 256 reads "exit status: 1", 9 reads "signal: 9 (SIGKILL)", and 139,
// signal 11 plus the core bit 128, reads "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw_)) return std::string(kExitPrefix) + std::to_string(WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    int sig = WTERMSIG(raw_);
    std::string text = std::string(kSignalPrefix) + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw_)) text += kCoreSuffix;
    return text;
  }
  return std::string(kOtherPrefix) + std::to_string(raw_);
}

// ---- Child

struct ChildSignal::Shared {
  std::mutex mutex;
  std::optional<ExitStatus> status;
};

Status ChildSignal::group(int signal) const {
  // A default-made handle has no state, nor has one taken from a moved-from Child.
  if (!state_) return fail(kNotOwned);
  std::lock_guard lock(state_->mutex);
  // Nothing is sent after the reap, even if other members of the group still run.
  if (state_->status) return {};
  // A negative pid addresses the whole group, whose id is the leader's pid. ESRCH counts as
  // success because nothing is left to signal.
  if (::kill(-pid_, signal) == 0 || errno == ESRCH) return {};
  return fail(os_error_text(errno));
}

bool ChildSignal::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->status.has_value();
}

ChildSignal Child::signaller() const {
  ChildSignal handle;
  handle.pid_ = pid_;
  // Shared, not copied, so the handle sees the reap and stays usable after the Child is gone.
  handle.state_ = state_;
  return handle;
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return fail(kNotOwned);
  // Held across the check and the reap, so no other thread can signal the pid between waitpid
  // freeing it and the status being stored. WNOHANG keeps that time short.
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  state_->status = ExitStatus(raw);
  return state_->status;
}

Result<ExitStatus> Child::wait() {
  if (!state_) return fail(kNotOwned);
  for (;;) {
    {
      // The lock is dropped before the blocking waitid; held there, it would keep kill() out until
      // the child had ended by itself.
      std::lock_guard lock(state_->mutex);
      if (state_->status) return *state_->status;
    }
    // Wait without reaping, so that kill() under the lock never signals a recycled pid.
    siginfo_t info{};
    int r;
    do {
      r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;  // another thread reaped it meanwhile
    // Looked at only after the cached status: when another thread reaps first, waitid can fail
    // with ECHILD although the result is known.
    if (r < 0) return fail(os_error_text(errno));
    int raw = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid_, &raw, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) return fail(os_error_text(errno));
    // 0 means there was nothing to reap after all, so the loop waits again.
    if (reaped == pid_) {
      state_->status = ExitStatus(raw);
      return *state_->status;
    }
  }
}

Status Child::kill() {
  if (!state_) return fail(kNotOwned);
  std::lock_guard lock(state_->mutex);
  if (state_->status) return {};
  // Reaches only this process, not its group. A child that has ended but is not reaped still holds
  // its pid, and the signal then has no effect.
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail(os_error_text(errno));
}

// ---- spawn

std::string ChildError::bare_text() const { return os_error != 0 ? os_error_text(os_error) : text; }

Result<Child> spawn(const SpawnOptions& options) {
  auto child = start_child(options);
  if (!child) return fail(std::move(child.error().text));
  return std::move(*child);
}

std::expected<Child, ChildError> start_child(const SpawnOptions& options) {
  if (options.argv.empty()) return refuse(std::string(kNoProgram));
  const std::string& program = options.argv.front();
  auto start_failed = [&](int err) -> std::unexpected<ChildError> {
    return std::unexpected(
        ChildError{ChildError::Kind::start, err, std::string(kStartFailed) + program + ": " + os_error_text(err)});
  };
  auto refused = [&](std::string_view why) { return refuse(std::string(kStartFailed) + program + ": " + std::string(why)); };

  // c_str() ends at the first NUL, so the child would silently get a shortened string.
  for (const auto& arg : options.argv)
    if (has_nul(arg)) return refused(kNulByte);
  if (options.env)
    for (const auto& entry : *options.env)
      if (has_nul(entry)) return refused(kNulByte);
  if (options.cwd && has_nul(*options.cwd)) return refused(kNulByte);
  if ((options.stdin_mode == Stdio::Fd && options.stdin_fd < 0) ||
      (options.stdout_mode == Stdio::Fd && options.stdout_fd < 0) ||
      (options.stderr_mode == Stdio::Fd && options.stderr_fd < 0))
    return refused(kNoDescriptor);

  Fd null_fd;
  if (options.stdin_mode == Stdio::Null || options.stdout_mode == Stdio::Null ||
      options.stderr_mode == Stdio::Null) {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return start_failed(errno);
    null_fd = Fd(fd);
  }

  // The file actions hold bare descriptor numbers, so the plans must live until posix_spawnp
  // returns. They go when this function returns, and with them this process's copies of the
  // child's ends; a kept write end would stop the reader from ever seeing end of file.
  StreamPlan plans[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  const int given[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target)
    if (int err = plan_stream(target, modes[target], given[target], null_fd, plans[target])) return start_failed(err);

  SpawnFiles files;
  SpawnAttr attr;
  if (!files.ok() || !attr.ok()) return start_failed(ENOMEM);
  // The child runs the actions in the order they are added: the dup2 calls, the chdir, then
  // closing everything from 3 up. Closing first would take the sources away. An inherited stream
  // that is closed here gets no action and stays closed, since a dup2 from it would fail the whole
  // start.
  for (int target = 0; target < 3; ++target) {
    int err = 0;
    if (plans[target].source) {
      err = posix_spawn_file_actions_adddup2(files.get(), plans[target].source.get(), target);
    } else if (plans[target].inherit && fcntl(target, F_GETFD) >= 0) {
      // dup2 onto itself clears close-on-exec, so the stream really is inherited.
      err = posix_spawn_file_actions_adddup2(files.get(), target, target);
    }
    if (err) return start_failed(err);
  }
  // The directory changes before the exec, so a relative program path containing "/" is resolved
  // from cwd. A missing cwd comes back from posix_spawnp as ENOENT, the same error as a missing
  // program.
  if (options.cwd) {
    if (int err = posix_spawn_file_actions_addchdir_np(files.get(), options.cwd->c_str())) return start_failed(err);
  }
  // Whatever the process holds beyond the three streams (GTK, D-Bus, other children's pipes,
  // descriptors opened without close-on-exec) stays out of the child.
  if (int err = posix_spawn_file_actions_addclosefrom_np(files.get(), 3)) return start_failed(err);

  sigset_t all, none;
  // sigfillset leaves out the C library's internal signals, which the child would then keep
  // ignored across exec; all bits set resets those as well.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (int err = posix_spawnattr_setsigdefault(attr.get(), &all)) return start_failed(err);
  if (int err = posix_spawnattr_setsigmask(attr.get(), &none)) return start_failed(err);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    // 0 makes the child's own pid the group id, which ChildSignal::group relies on when it signals
    // -pid_.
    if (int err = posix_spawnattr_setpgroup(attr.get(), 0)) return start_failed(err);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (int err = posix_spawnattr_setflags(attr.get(), flags)) return start_failed(err);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    // An empty list thus gives an empty environment, while no list at all passes environ on.
    envp.push_back(nullptr);
    env = envp.data();
  }

  // posix_spawnp looks the program up on this process's PATH and reports exec failures.
  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, program.c_str(), files.get(), attr.get(), argv.data(), env)) return start_failed(err);

  Child child;
  child.pid_ = pid;
  child.state_ = std::make_shared<Child::State>();
  child.stdin_ = std::move(plans[0].parent);
  child.stdout_ = std::move(plans[1].parent);
  child.stderr_ = std::move(plans[2].parent);
  return child;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("error ") + std::to_string(errnum);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace quarn::base
