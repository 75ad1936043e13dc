/*
 * Starts real programs and checks what reaches the child: signals, environment, descriptors,
 * working directory and streams. It then checks what comes back: output, start errors and exit
 * statuses. Most cases go through run, which reads standard output to its end and then waits;
 * cases that need input, several pipes or control over timing call spawn themselves. Children are
 * often asked to print their own state from /proc, so the checks see the process as it really is.
 * Where process-wide state is changed, the old state is put back or the test variable removed.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helpers.hpp"
namespace quarn::base {
namespace {

namespace fs = std::filesystem;

// Returns when the last write end of the pipe is closed, so it blocks for as long as any process
// still holds one. An interrupted read is tried again; any other error ends the text quietly with
// what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The status starts as a raw 0, which reads as success. If the child cannot be started, run has
// already recorded a failure, so that default does not let a test pass.
struct Outcome {
  std::string out;
  ExitStatus status{0};
};

// Runs the child to its end with standard output on a pipe.
Outcome run(SpawnOptions options) {
  options.stdout_mode = Stdio::Pipe;
  auto child = spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  Outcome result;
  // Output is drained before waiting. A child that fills the pipe stops until someone reads, so
  // waiting first could block both sides for good.
  result.out = read_all(child->stdout_pipe().get());
  auto status = child->wait();
  if (!status) {
    ADD_FAILURE() << status.error();
    return result;
  }
  result.status = *status;
  return result;
}

Outcome sh(const std::string& script) { return run({.argv = {"/bin/sh", "-c", script}}); }

// Gives the rest of the line after the colon with its leading tab kept, which is why the expected
// values begin with \t. A missing key gives a marker text that shows up in the failed comparison.
std::string status_line(const std::string& status_file, const std::string& key) {
  std::istringstream in(status_file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "<missing " + key + ">";
}

using test::TempDir;

// The shell ignores SIGPIPE and its threads may block signals; none of that may reach a child.
TEST(Spawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // Both signals are ignored on purpose, because an ignored signal stays ignored across exec
  // unless it is reset. The blocked mask set below is inherited in the same way.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // cat is what spawn started (a shell would clear its signal mask itself).
  Outcome child = run({.argv = {"/bin/cat", "/proc/self/status"}});

  // The signal state is restored before the checks, so a failed expectation cannot leave it
  // changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGUSR2, old_usr2);
  std::signal(SIGPIPE, old_pipe);

  EXPECT_TRUE(child.status.success()) << child.status.to_string();
  EXPECT_EQ(status_line(child.out, "SigIgn"), "\t0000000000000000");
  EXPECT_EQ(status_line(child.out, "SigBlk"), "\t0000000000000000");
}

TEST(Spawn, ExplicitEnvironmentIsExactlyWhatWasGiven) {
  ::setenv("QUARN_PROCESS_TEST_LEAK", "from-parent", 1);
  // Entries that are not UTF-8, an empty value and a repeated name must all pass through in order,
  // without cleaning up or merging.
  const std::vector<std::string> env = {"A=1", "RAW=\xff\xfe\x80 bytes", "EMPTY=", "DUP=x", "DUP=y"};
  Outcome child = run({.argv = {"/bin/cat", "/proc/self/environ"}, .env = env});
  ::unsetenv("QUARN_PROCESS_TEST_LEAK");

  std::string expected;
  // The kernel shows the environment as entries that each end in a NUL. Adding the character '\0'
  // appends that byte, while adding the literal "\0" would append nothing.
  for (const auto& entry : env) expected += entry + '\0';
  EXPECT_EQ(child.out, expected);
}

TEST(Spawn, EmptyEnvironmentMeansNone) {
  // An empty list is different from no list: here the child gets no variables, while leaving env
  // out makes it inherit ours.
  Outcome child = run({.argv = {"/bin/cat", "/proc/self/environ"}, .env = std::vector<std::string>{}});
  EXPECT_EQ(child.out, "");
  EXPECT_TRUE(child.status.success());
}

TEST(Spawn, NoEnvironmentGivenInheritsOurs) {
  ::setenv("QUARN_PROCESS_TEST_INHERIT", "kept \xff", 1);
  Outcome child = sh("printf %s \"$QUARN_PROCESS_TEST_INHERIT\"");
  ::unsetenv("QUARN_PROCESS_TEST_INHERIT");
  EXPECT_EQ(child.out, "kept \xff");
}

// A descriptor the parent left inheritable, or another child's pipe, would keep a pipe open
// in a child that never uses it.
TEST(Spawn, ChildHoldsOnlyItsThreeStreams) {
  int marker = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(marker, 0);
  // dup2 clears close-on-exec, so both descriptors would be inherited by default. The high number
  // catches code that closes just the first few.
  int high = ::dup2(marker, 200);
  ASSERT_EQ(high, 200);
  // This child stays alive with its pipes open while the next one starts, so any of its pipe ends
  // that leaked would appear in the listing.
  auto other = spawn({.argv = {"/bin/cat"}, .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe});
  ASSERT_TRUE(other) << other.error();

  // $$ is the shell's own number, even inside the command. The trailing true keeps ls from being
  // the last command, which some shells would run in their own place, adding the descriptor ls
  // opens for the listing.
  Outcome child = run({.argv = {"/bin/sh", "-c", "ls /proc/$$/fd; true"},
                   .stdin_mode = Stdio::Pipe,
                   .stderr_mode = Stdio::Pipe});

  ::close(marker);
  ::close(high);
  // cat ends when its input does, so this must come before reading its output to the end, or the
  // read would never return.
  other->stdin_pipe().reset();
  EXPECT_EQ(read_all(other->stdout_pipe().get()), "");
  auto other_status = other->wait();
  ASSERT_TRUE(other_status);
  EXPECT_TRUE(other_status->success());

  // ls is a child of the shell, so only the shell's own descriptors are listed.
  EXPECT_EQ(child.out, "0\n1\n2\n") << "marker fd " << marker;
}

// Pipes made for one child while another thread is starting its own must not reach it.
TEST(Spawn, ConcurrentSpawnsKeepTheirPipesApart) {
  constexpr int kThreads = 6, kRounds = 15;
  // Sized up front to 6 * 15 = 90 slots. Each thread writes its own range, for example thread 2
  // round 3 uses slot 2 * 15 + 3 = 33, so no lock is needed.
  std::vector<std::string> listings(kThreads * kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&listings, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto child = spawn({.argv = {"/bin/sh", "-c", "ls /proc/$$/fd; true"},
                            .stdin_mode = Stdio::Pipe,
                            .stdout_mode = Stdio::Pipe,
                            .stderr_mode = Stdio::Pipe});
        if (!child) {
          // A start failure is stored in place of the listing. It then fails the comparison made
          // on the main thread after the joins.
          listings[t * kRounds + r] = child.error();
          continue;
        }
        listings[t * kRounds + r] = read_all(child->stdout_pipe().get());
        child->stdin_pipe().reset();
        (void)child->wait();
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& listing : listings) EXPECT_EQ(listing, "0\n1\n2\n");
}

TEST(Spawn, PipesCarryInputAndBothOutputs) {
  auto child = spawn({.argv = {"/bin/sh", "-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 4"},
                      .stdin_mode = Stdio::Pipe,
                      .stdout_mode = Stdio::Pipe,
                      .stderr_mode = Stdio::Pipe});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_pipe().get(), "hi\n", 3), 3);
  // Standard input is closed here since nothing more will be sent. The shell's read needs just the
  // one line already written.
  child->stdin_pipe().reset();
  EXPECT_EQ(read_all(child->stdout_pipe().get()), "out:hi\n");
  EXPECT_EQ(read_all(child->stderr_pipe().get()), "err:hi\n");
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code(), 4);
}

TEST(Spawn, NullAndGivenDescriptorStreams) {
  TempDir dir;
  fs::path log = dir.path() / "log";
  // Close-on-exec is set, yet the child must still receive the file as its streams 1 and 2. Append
  // mode makes each write go to the end, so out and err cannot overwrite each other.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // stdin from /dev/null reads nothing; both outputs go to the given file.
  auto child = spawn({.argv = {"/bin/sh", "-c", "cat; echo out; echo err >&2"},
                      .stdin_mode = Stdio::Null,
                      .stdout_mode = Stdio::Fd,
                      .stderr_mode = Stdio::Fd,
                      .stdout_fd = fd,
                      .stderr_fd = fd});
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->stdin_pipe());
  EXPECT_FALSE(child->stdout_pipe());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // The caller keeps its descriptor.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out\nerr\n");
}

TEST(Spawn, WorkingDirectory) {
  TempDir dir;
  Outcome child = run({.argv = {"/bin/pwd", "-P"}, .cwd = dir.path().string()});
  // The temporary folder may be reached through a link. pwd -P prints the resolved path, so the
  // expected path is resolved too.
  EXPECT_EQ(child.out, fs::canonical(dir.path()).string() + "\n");
}

// The program is looked up on our PATH, whatever PATH the child is given.
TEST(Spawn, BareNameSearchesTheParentsPath) {
  TempDir dir;
  fs::path probe = dir.path() / "quarn-probe";
  {
    // The inner scope closes the file before it is run. Closing writes out the buffered text, and
    // Linux can refuse to execute a file that is still open for writing.
    std::ofstream out(probe);
    out << "#!/bin/sh\necho \"found PATH=$PATH\"\n";
  }
  fs::permissions(probe, fs::perms::owner_all);
  // Copied into a string, because the later setenv may invalidate what getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // The child's own PATH leads nowhere, so the script is found only if the search uses the
  // parent's PATH. The echoed value shows that the child still got the PATH it was given.
  Outcome child = run({.argv = {"quarn-probe"}, .env = std::vector<std::string>{"PATH=/nonexistent"}});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(child.out, "found PATH=/nonexistent\n");
}

TEST(Spawn, StartFailuresNameTheProgramAndTheCause) {
  TempDir dir;
  fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Without any execute bit even root is refused, so the case holds whoever runs it.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    SpawnOptions options;
    std::string text;
    int os_error;
  };
  // A missing working directory gives the same text as a missing program and still names the
  // program. The cases with error number 0 are refusals that carry no system error: an empty
  // argument list, a NUL inside an argument and a stream without its descriptor.
  const Case cases[] = {
      {{.argv = {"/nonexistent/quarn-prog"}}, "failed to start /nonexistent/quarn-prog: No such file or directory", ENOENT},
      {{.argv = {"quarn-no-such-program"}}, "failed to start quarn-no-such-program: No such file or directory", ENOENT},
      {{.argv = {plain.string()}}, "failed to start " + plain.string() + ": Permission denied", EACCES},
      {{.argv = {"/bin/true"}, .cwd = "/nonexistent/dir"}, "failed to start /bin/true: No such file or directory", ENOENT},
      {{.argv = {}}, "failed to start: no program given", 0},
      {{.argv = {"/bin/echo", std::string("a\0b", 3)}},
       "failed to start /bin/echo: argument, environment entry or directory contains a NUL byte", 0},
      {{.argv = {"/bin/true"}, .stdout_mode = Stdio::Fd}, "failed to start /bin/true: no descriptor given for a stream", 0},
  };
  for (const auto& c : cases) {
    auto child = start_child(c.options);
    ASSERT_FALSE(child) << c.text;
    EXPECT_EQ(child.error().kind, ChildError::Kind::start) << c.text;
    EXPECT_EQ(child.error().text, c.text);
    EXPECT_EQ(child.error().os_error, c.os_error) << c.text;
    // With a system error the bare text is just the system's words, without the "failed to start"
    // part. With error number 0 there are no such words, so the full text is returned.
    EXPECT_EQ(child.error().bare_text(), c.os_error ? os_error_text(c.os_error) : c.text);
    auto spawned = spawn(c.options);
    ASSERT_FALSE(spawned) << c.text;
    EXPECT_EQ(spawned.error(), c.text);
  }
}

TEST(ExitStatus, TextsOfWaitStatuses) {
  struct Case {
    int raw;
    const char* text;
  };
  // These are raw wait statuses in the Linux layout: the exit code sits in the second byte, so
  // code 3 is 3 << 8 = 768. A signal number sits in the low bits, with WCOREFLAG added when a core
  // was dumped.
  const Case cases[] = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatus(c.raw).to_string(), c.text) << c.raw;
  EXPECT_TRUE(ExitStatus(0).success());
  EXPECT_FALSE(ExitStatus(SIGKILL).success());
  EXPECT_EQ(ExitStatus(3 << 8).code(), 3);
  EXPECT_EQ(ExitStatus(SIGKILL).signal(), SIGKILL);
  // A child killed by a signal has no exit code, so the result is empty and not some number.
  EXPECT_FALSE(ExitStatus(SIGKILL).code());
}

TEST(ExitStatus, RealChildren) {
  struct Case {
    const char* script;
    const char* text;
  };
  const Case cases[] = {
      {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sh(c.script).status.to_string(), c.text) << c.script;
}

TEST(ExitStatus, RealCoreDump) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  // An unprivileged process cannot raise its hard limit, so with 0 there is no way to get a core.
  if (limit.rlim_max == 0) GTEST_SKIP() << "core dumps are disabled by the hard limit";
  TempDir dir;  // a core file written next to the child lands here
  Outcome child = run({.argv = {"/bin/sh", "-c", "ulimit -c unlimited 2>/dev/null || ulimit -c " +
                                                  std::to_string(limit.rlim_max) + "; kill -SEGV $$"},
                   .cwd = dir.path().string()});
  // Whether a core is really written also depends on how the system is set up, so its absence
  // skips the test and does not fail it.
  if (!child.status.core_dumped())
    GTEST_SKIP() << "no core was dumped here: " << child.status.to_string();
  EXPECT_EQ(child.status.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Child, ReapedStatusIsCachedForEveryLaterCall) {
  auto child = spawn({.argv = {"/bin/sh", "-c", "exit 5"}});
  ASSERT_TRUE(child) << child.error();
  std::optional<ExitStatus> seen;
  // Polls for at least 20 seconds in all, 20000 rounds with a pause of 1 ms, so a child that never
  // exits fails the test and does not hang it.
  for (int i = 0; i < 20000 && !seen; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled) << polled.error();
    seen = *polled;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen) << "child did not exit";
  EXPECT_EQ(seen->to_string(), "exit status: 5");
  // The system hands out an exit status once, so these later calls can only succeed from a stored
  // copy.
  for (int i = 0; i < 3; ++i) {
    auto again = child->try_wait();
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(*again);
    EXPECT_EQ(**again, *seen);
  }
  auto waited = child->wait();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(*waited, *seen);
  // Killing a child that was already reaped counts as success and leaves the stored status as it
  // was.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(child->try_wait().value(), seen);
}

TEST(Child, KillEndsARunningChild) {
  auto child = spawn({.argv = {"/bin/sleep", "300"}});
  ASSERT_TRUE(child) << child.error();
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  // The poll itself worked but holds no status, which means still running. The outer result
  // reports errors and the inner optional tells whether the child has ended.
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->kill());
}

TEST(Child, KillFromAnotherThreadWhileWaiting) {
  auto child = spawn({.argv = {"/bin/sleep", "300"}});
  ASSERT_TRUE(child) << child.error();
  // Starts as a failure, so a waiter that never stored its result would be noticed. The variable
  // is written by the waiter and read after the join, so it needs no lock.
  Result<ExitStatus> waited = fail("not waited");
  std::thread waiter([&] { waited = child->wait(); });
  // The kill may come before the waiter has begun or while it is blocked in wait. Both orders must
  // end with SIGKILL, and the kill must not be held up by the waiting thread.
  ASSERT_TRUE(child->kill());
  waiter.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->signal(), SIGKILL);
  auto polled = child->try_wait();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(*polled, *waited);
}

TEST(Environment, CurrentEnvironmentHoldsRawEntries) {
  ::setenv("QUARN_PROCESS_TEST_RAW", "\xff", 1);
  // The entries are copies, so they stay valid after the variable is removed. The byte FF must
  // come back unchanged even though it is not UTF-8.
  auto env = current_environment();
  ::unsetenv("QUARN_PROCESS_TEST_RAW");
  EXPECT_NE(std::find(env.begin(), env.end(), "QUARN_PROCESS_TEST_RAW=\xff"), env.end());
}

TEST(OsErrorText, IsTheSystemsWords) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied");
}

}  // namespace
}  // namespace quarn::base
