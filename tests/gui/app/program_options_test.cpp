// The executable's own options and its word on a missing display, as a user at a terminal meets
// them: without a session, and while an instance runs on the session bus (this test's own).
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/identity.hpp"
#include "base/run_child.hpp"
#include "shell/single_instance.hpp"

// Runs the built program as a child process with chosen arguments and environment, then checks its
// exit code, standard output and standard error. The tests derive each child's environment from
// this process's own, pass it to run_program and look at the Ran that comes back. One test also
// holds the primary instance inside this process, so that children sharing its session bus can
// reach it and the arguments they hand over can be counted.
extern char** environ;

namespace quarn {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

struct Ran {
  // Stays -1 when there is no exit code to report, which none of the expected codes (0 and 101)
  // can be confused with.
  int code = -1;
  std::string out, err;
};

// The environment with the names in unset left out and the entries of set added.
std::vector<std::string> environment(const std::vector<std::string>& unset, const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool dropped = false;
    // The "=" and the match at position 0 make names compare whole: unsetting DISPLAY leaves
    // WAYLAND_DISPLAY alone.
    for (const auto& name : unset) dropped = dropped || entry.rfind(name + "=", 0) == 0;
    // An inherited entry gives way to the added one, so no name appears twice: "DISPLAY=:4242"
    // yields the prefix "DISPLAY=". Entries of set must contain "="; without one the prefix would
    // be empty and match every inherited entry.
    for (const auto& pair : set) dropped = dropped || entry.rfind(pair.substr(0, pair.find('=') + 1), 0) == 0;
    if (!dropped) env.push_back(std::move(entry));
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

Ran run_program(std::vector<std::string> args, std::vector<std::string> env) {
  base::RunOptions run;
  run.spawn.argv = {QUARN_PROGRAM};
  run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
  run.spawn.env = std::move(env);
  run.spawn.stdout_mode = base::Stdio::Pipe;
  run.spawn.stderr_mode = base::Stdio::Pipe;
  run.time_limit = std::chrono::seconds(60);
  auto ran = base::run_child(std::move(run));
  // A child that could not be run puts the reason in err, where the checks that print err on
  // failure show it.
  if (!ran) return {-1, "", ran.error().text};
  return {ran->status.code().value_or(-1), ran->out.bytes, ran->err.bytes};
}

const std::vector<std::string> kNoSession = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};

std::string version_line() { return std::string(base::kMainBinaryName) + " " + std::string(base::kVersion) + "\n"; }

void expect_usage(const Ran& ran) {
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.out, StartsWith("Usage: quarn-staging [quarn-staging://LINK]\n"));
  EXPECT_THAT(ran.out, HasSubstr("--version"));
  EXPECT_EQ(ran.err, "");
}

TEST(Options, HelpAndVersionAnswerWithoutADisplayOrABus) {
  expect_usage(run_program({"--help"}, environment(kNoSession, {})));
  // Wherever it stands among the arguments, up to "--".
  expect_usage(run_program({"quarn-staging://auth?code=1", "--help", "--version"}, environment(kNoSession, {})));

  auto version = run_program({"--version"}, environment(kNoSession, {}));
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, version_line());
  EXPECT_EQ(version.err, "");
  // After "--" the word is no longer an option, so the program goes on to start and ends with 101
  // for want of a display, printing no version.
  auto after_end = run_program({"--", "--version"}, environment(kNoSession, {}));
  EXPECT_EQ(after_end.code, 101);
  EXPECT_EQ(after_end.out, "");
}

TEST(Options, WhileAnInstanceRunsTheyAnswerAndHandNothingOver) {
  shell::SingleInstance::Options options;
  options.identifier = base::kAppIdentifier;
  options.args = std::vector<std::string>{"running"};
  auto running = shell::SingleInstance::start(std::move(options));
  ASSERT_TRUE(running) << running.error();
  // The launches below must meet this instance and not another one already on the bus.
  ASSERT_EQ((*running)->role(), shell::SingleInstance::Role::Primary);
  std::mutex mutex;
  std::vector<std::vector<std::string>> handed;
  (*running)->serve([&](std::vector<std::string> args, std::string, std::string) {
    std::lock_guard<std::mutex> hold(mutex);
    handed.push_back(std::move(args));
  });

  // Nothing is unset here, so the child inherits the bus address through which it could find the
  // instance.
  expect_usage(run_program({"--help"}, environment({}, {})));
  auto version = run_program({"--version"}, environment({}, {}));
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, version_line());

  // The same launch without the option is handed over: the instance is there to take it.
  auto link = run_program({"quarn-staging://auth?code=1"}, environment({}, {}));
  EXPECT_EQ(link.code, 0) << link.err;
  std::lock_guard<std::mutex> hold(mutex);
  // All three launches share this list, so a size of one also shows that --help and --version
  // handed nothing over. It is read right after the last child exits, which relies on the handover
  // having arrived by then.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].back(), "quarn-staging://auth?code=1");
}

TEST(Options, WithoutADisplayTheErrorSaysWhatIsMissing) {
  struct Case {
    std::vector<std::string> set;
    std::string why;
  } cases[] = {
      {{}, "neither DISPLAY nor WAYLAND_DISPLAY names one"},
      {{"DISPLAY="}, "neither DISPLAY nor WAYLAND_DISPLAY names one"},
      {{"DISPLAY=:4242"}, "WAYLAND_DISPLAY names none and the display of DISPLAY (\":4242\") could not be opened"},
      {{"WAYLAND_DISPLAY=nowhere-4242"},
       "DISPLAY names none and the display of WAYLAND_DISPLAY (\"nowhere-4242\") could not be opened"},
      {{"DISPLAY=:4242", "WAYLAND_DISPLAY=nowhere-4242"},
       "neither the display of DISPLAY (\":4242\") nor that of WAYLAND_DISPLAY (\"nowhere-4242\") could be opened"},
  };
  for (const auto& c : cases) {
    auto ran = run_program({}, environment(kNoSession, c.set));
    EXPECT_EQ(ran.code, 101) << c.why;
    // The whole text is compared, with only the reason varying; an empty "DISPLAY=" must give the
    // same reason as no variable at all.
    EXPECT_EQ(ran.err, "error while building the Quarn desktop app: cannot open the display: " + c.why +
                           "; Quarn Staging needs a graphical session (X11 or Wayland)\n");
  }
}

}  // namespace
}  // namespace quarn
