#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace quarn::base {

// The status a child ended with, as waitpid reported it.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  bool success() const;
  std::optional<int> code() const;
  std::optional<int> signal() const;
  bool core_dumped() const;
  int raw() const { return raw_; }
  // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was dumped.
  std::string to_string() const;

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) { return a.raw_ == b.raw_; }

 private:
  int raw_;
};

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the parent keeps
  Inherit,  // the parent's own descriptor
  Fd,       // a descriptor given in SpawnOptions (dup'ed onto the stream)
};

struct SpawnOptions {
  // argv[0] names the program: a path when it contains "/", else searched on this process's
  // PATH (an explicit env below does not change where the program is looked for).
  std::vector<std::string> argv{};
  // nullopt: the child inherits the whole environment; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::string> cwd{};
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  int stdin_fd = -1;  // for Stdio::Fd; stays owned by the caller
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, so that it and whatever it starts can be ended
  // together (ChildSignal::group).
  bool own_process_group = false;
};

// A child that could not be started or run to its end.
struct ChildError {
  enum class Kind {
    start,      // not started: text is "failed to start <argv[0]>: <why>"
    io,         // a pipe or wait failed: text is the operating system's text
    timed_out,  // past its time limit (run_child)
    capped,     // an output reached its cap with end_on_cap (run_child)
  };
  Kind kind = Kind::start;
  // The errno behind it; 0 when there is none (options refused, a timeout or cap, or a wait
  // whose text alone is known).
  int os_error = 0;
  std::string text;
  // The operating system's own text when there is an errno, else text: for callers that pass the
  // bare cause on, without the spawner's framing.
  std::string bare_text() const;
};

class Child;

// Lets a thread that does not own a child signal it: never once its owner has reaped it, so a
// recycled pid is never hit. Copies share the child.
class ChildSignal {
 public:
  // Sends signal to the child's process group (the child must lead one); succeeds when the
  // child was already reaped.
  Status group(int signal) const;
  // Whether its owner has reaped it.
  bool ended() const;
  pid_t pid() const { return pid_; }

 private:
  friend class Child;
  struct Shared;
  pid_t pid_ = -1;
  std::shared_ptr<Shared> state_;
};

// A started child. The child has every signal at its default, an empty signal mask and no
// descriptors but its three streams. Its exit status is cached once reaped, so polling
// after the reap never fails. try_wait, wait and kill may be called from different threads:
// the pid is never signalled once reaped, so a recycled pid is never hit.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // does not kill or wait

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes (empty Fd when that stream is not a pipe). The caller may take them.
  // Not guarded: take or use them from one thread.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // Non-blocking: nullopt while running. Errors are the operating system's text.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // SIGKILL; succeeds when the child was already reaped. Does not wait.
  Status kill();
  ChildSignal signaller() const;

 private:
  using State = ChildSignal::Shared;
  friend std::expected<Child, ChildError> start_child(const SpawnOptions& options);
  Child() = default;
  pid_t pid_ = -1;
  std::shared_ptr<State> state_;
  Fd stdin_, stdout_, stderr_;
};

// Starts a child.
std::expected<Child, ChildError> start_child(const SpawnOptions& options);
// start_child with the text alone.
Result<Child> spawn(const SpawnOptions& options);

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int errnum);

// The whole environment of this process as "NAME=value" entries (raw bytes).
std::vector<std::string> current_environment();

}  // namespace quarn::base
