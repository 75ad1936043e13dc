// A misbehaving runner through the real command paths: it hangs, is killed by a signal, floods
// both streams, prints invalid JSON or JSON of the wrong shape, exits before reading its input,
// or leaves a process behind holding its pipes. After each case the command's answer is the
// one a runner failing that way must give, and the shell is left as it was: no zombie, no
// descriptor, no runtime job still running, and the next command answers.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "command_fixture.hpp"
#include "fault_checks.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/stop.hpp"
#include "local_runner/summary.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

constexpr std::size_t kFlood = 20 * 1024 * 1024;
constexpr char kEnvironment[] = "env-1";

std::string workspace(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("0a1b2c3d-0000-4000-8000-") + tail;
}

base::Result<Json> error(std::string_view text) { return base::fail(std::string(text)); }

// One way for a runner run to go wrong, and how run_cli ends for it: `status` runs have their
// own deadline and size cap; `bounded` is a run with a time limit (halt, sync-workspace,
// configure), `other` one without (its hang row is left out there: it waits, as it must).
struct RunnerFault {
  std::string name;
  Json step;
  base::Result<Json> status;
  base::Result<Json> bounded;
  bool hangs = false;
  // Leaves a process behind that holds the run's stdout and stderr.
  bool grandchild = false;
  // How the status command's answer differs from the one for an unreadable status.
  Json status_answer = Json::object();
};

const std::vector<RunnerFault>& runner_faults() {
  static const std::vector<RunnerFault> faults = [] {
    const Json flood_err = {{"repeat", "e"}, {"count", kFlood}};
    const Json wrong_types = {{"activeTaskId", false}, {"capabilities", "all"}, {"connected", "yes"},
                              {"error", {{"code", 7}}}, {"progress", "7"},        {"revoked", 1},
                              {"runnerId", false},      {"stopping", "no"}};
    std::vector<RunnerFault> list = {
        {"hangs", {{"delayMs", 600000}}, error(kStatusTimedOut), error(kRunTimedOut), true},
        {"killed by SIGKILL after half an answer",
         {{"signal", "SIGKILL"}, {"stdout", "{\"connected\":"}, {"stderr", "runner died\n"}},
         error("runner died"), error("runner died")},
        {"killed by SIGSEGV, silent", {{"signal", "SIGSEGV"}, {"stdout", ""}}, error(""), error("")},
        {"floods 20 MiB on each stream, then succeeds",
         {{"stdout", {{"repeat", "o"}, {"count", kFlood}, {"prefix", "\""}, {"suffix", "\""}}}, {"stderr", flood_err}},
         error(kStatusTooLarge), Json(std::string(kFlood, 'o'))},
        {"floods 20 MiB on each stream, then fails",
         {{"exitCode", 1}, {"stdout", {{"repeat", "o"}, {"count", kFlood}}}, {"stderr", flood_err}},
         error(kStatusTooLarge), error(std::string(1500, 'e'))},
        {"prints invalid JSON", {{"stdout", "{\"connected\":tru"}}, error(kInvalidRunnerResponse),
         error(kInvalidRunnerResponse)},
        {"prints two JSON values", {{"stdout", "{\"a\":1} {\"b\":2}\n"}}, error(kInvalidRunnerResponse),
         error(kInvalidRunnerResponse)},
        {"prints invalid UTF-8 as JSON text", {{"stdout", {{"hex", "22ff22"}}}}, error(kInvalidRunnerResponse),
         error(kInvalidRunnerResponse)},
        {"prints JSON nested 100,000 deep",
         {{"stdout", std::string(100000, '[') + std::string(100000, ']')}}, error(kInvalidRunnerResponse),
         error(kInvalidRunnerResponse)},
        {"prints an array", {{"stdout", "[1,2,3]"}}, Json::array({1, 2, 3}), Json::array({1, 2, 3})},
        // Only booleans count as booleans; the rest is passed on whole.
        {"prints members of the wrong types", {{"stdout", wrong_types.dump()}}, wrong_types, wrong_types, false, false,
         Json{{"capabilities", "all"}, {"error", {{"code", 7}}}, {"runnerId", false}}},
        {"exits before reading its input", {{"readStdin", false}, {"stdout", "{\"early\":true}"}},
         Json{{"early", true}}, Json{{"early", true}}},
        {"leaves a process holding its pipes", {{"stdout", "{\"connected\":true,\"runnerId\":\"held\"}"}},
         Json{{"connected", true}, {"runnerId", "held"}}, Json{{"connected", true}, {"runnerId", "held"}}, false,
         true, Json{{"recovering", false}, {"runnerId", "held"}}},
    };
    return list;
  }();
  return faults;
}

class RunnerFaults : public test::RunnerCommand {
 protected:
  // A hung run ends at a short limit of its subcommand; every other run keeps its own limit, so
  // a slow machine cannot turn a good run into a timed-out one.
  static void limit_hang(const RunnerFault& fault, std::string_view subcommand) {
    TimeLimits limits;
    if (fault.hangs) {
      if (subcommand == "status") limits.status = 2s;
      if (subcommand == "halt" || subcommand == "sync-workspace") limits.upkeep = 2s;
      if (subcommand == "configure") limits.configure = 2s;
    }
    set_time_limits(limits);
  }
  void TearDown() override {
    RunnerCommand::TearDown();
    set_time_limits(TimeLimits{});
  }

  // A fresh connection for case n, its runner following `steering`, its daemon never
  // announcing an endpoint so that every status read falls back to the `status` subcommand.
  fs::path connection(int n, Json steering, bool personal = true) {
    if (!steering.contains("daemon")) steering["daemon"] = {{"control", "silent"}};
    Json record{{"workspaceId", workspace(n)}, {"runnerId", "record"},
                {"projects", Json::array({{{"environmentId", kEnvironment}}})}};
    if (personal) record["personalWorkspace"] = true;
    return connect(workspace(n), record, steering);
  }
  static Json with_grandchild(Json steering, const RunnerFault& fault, const std::string& subcommand) {
    if (fault.grandchild) steering["grandchild"] = Json::array({subcommand});
    return steering;
  }
  base::Result<Json> status(int n) { return local_runner_status(app_, main_, *state_, workspace(n), std::nullopt); }

  // The answer for a connection whose runner status cannot be read, changed by `patch`.
  static Json status_object(const Json& patch) {
    Json answer = {{"available", true}, {"capabilities", Json::array()}, {"connected", true}, {"error", nullptr},
                   {"recovering", true}, {"revoked", false},            {"runnerId", "record"}};
    answer.merge_patch(patch);
    return answer;
  }

  // The command after a fault: the runner healthy again, the status answered from it.
  void expect_next_status(int n, const fs::path& dir, const std::string& label) {
    set_time_limits(TimeLimits{});
    steer(dir, {{"status", {{"stdout", R"({"connected":true,"runnerId":"after"})"}}}, {"daemon", {{"control", "silent"}}}});
    auto answer = status(n);
    ASSERT_TRUE(answer) << label << ": " << answer.error();
    EXPECT_EQ((*answer)["runnerId"], "after") << label << ": " << answer->dump();
    EXPECT_EQ((*answer)["recovering"], false) << label << ": " << answer->dump();
  }

  // One case of a fault in `subcommand`: descriptors counted first, then a fresh connection
  // whose runner has the fault, and the hang limit set.
  struct Case {
    Case(RunnerFaults& world, int n, std::string label_in, const RunnerFault& fault, const std::string& subcommand,
         Json steering, bool personal = true)
        : label(std::move(label_in)),
          leftovers(label),
          dir(world.connection(n, with_grandchild(std::move(steering), fault, subcommand), personal)),
          grandchild(dir) {
      limit_hang(fault, subcommand);
    }
    std::string label;
    test::Leftovers leftovers;
    fs::path dir;
    test::GrandchildReaper grandchild;
  };

  void finish(const test::Leftovers& leftovers, const fs::path& dir) {
    leftovers.expect_none(processes());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void finish(const Case& c) { finish(c.leftovers, c.dir); }
};

TEST_F(RunnerFaults, StatusCommandAnswersAStatusObjectWhateverTheStatusRunDoes) {
  int n = 0;
  for (const RunnerFault& fault : runner_faults()) {
    Case c(*this, ++n, fault.name, fault, "status", {{"status", fault.step}});
    auto answer = test::answer_of([&] { return status(n); }, c.grandchild, c.label);
    ASSERT_TRUE(answer) << c.label << ": " << answer.error();
    EXPECT_EQ(*answer, status_object(fault.status_answer)) << c.label;
    // An unreadable status leaves the connection with a daemon of the shell's own.
    EXPECT_EQ(has_child(c.dir), !fault.status) << c.label;
    expect_next_status(n, c.dir, c.label);
    finish(c);
  }
}

TEST_F(RunnerFaults, SummaryCountsFromTheStatusWhateverTheWorkspaceSyncDoes) {
  int n = 0;
  for (const RunnerFault& fault : runner_faults()) {
    Json steering = {{"sync-workspace", fault.step}, {"status", {{"stdout", R"({"activeTaskId":"t1","connected":true})"}}}};
    Case c(*this, ++n, fault.name, fault, "sync-workspace", steering, false);
    EXPECT_EQ(test::answer_of([&] { return local_summary(app_); }, c.grandchild, c.label), (LocalSummary{1, 1, 1}))
        << c.label;
    EXPECT_EQ(test::runner_runs(c.dir, "sync-workspace").size(), 1u) << c.label;
    // The next summary within the sync interval runs no sync and still counts.
    EXPECT_EQ(local_summary(app_), (LocalSummary{1, 1, 1})) << c.label;
    EXPECT_EQ(test::runner_runs(c.dir, "sync-workspace").size(), 1u) << c.label;
    finish(c);
  }
}

// A request command that runs one subcommand without a lock or a time limit.
struct RequestPath {
  std::string subcommand;
  std::function<base::Result<Json>(shell::App, WindowRef, const std::string&)> call;
  // What the command makes of a failed run (nullopt: the run's own text).
  std::optional<std::string> failure;
};

const std::vector<RequestPath> kRequestPaths = {
    {"usage",
     [](shell::App app, WindowRef main, const std::string& ws) {
       return local_runner_usage(std::move(app), std::move(main), ws, std::nullopt, Json{{"range", "day"}});
     },
     "Local usage is unavailable. Reconnect this computer or update Quarn Desktop."},
    {"review",
     [](shell::App app, WindowRef main, const std::string& ws) {
       return local_runner_review(std::move(app), std::move(main), ws, std::nullopt, Json{{"action", "diff"}});
     },
     std::nullopt},
    {"env-files",
     [](shell::App app, WindowRef main, const std::string& ws) {
       return local_runner_env_files(std::move(app), std::move(main), ws, kEnvironment, std::nullopt, std::nullopt);
     },
     std::nullopt},
    {"project-branches",
     [](shell::App app, WindowRef main, const std::string& ws) {
       return local_runner_project_branches(std::move(app), std::move(main), ws, kEnvironment);
     },
     std::nullopt},
};

void PrintTo(const RequestPath& path, std::ostream* out) { *out << path.subcommand; }

class RequestFaults : public RunnerFaults, public testing::WithParamInterface<RequestPath> {};

TEST_P(RequestFaults, CommandAnswersTheRunsOutcome) {
  const RequestPath& path = GetParam();
  int n = 100;
  for (const RunnerFault& fault : runner_faults()) {
    // Unbounded runs wait for a hung runner; a small input may or may not be read before
    // the runner exits. Both have tests of their own below.
    if (fault.hangs || !fault.step.value("readStdin", true)) continue;
    Case c(*this, ++n, path.subcommand + ", runner " + fault.name, fault, path.subcommand, {{path.subcommand, fault.step}});
    auto answer = test::answer_of([&] { return path.call(app_, main_, workspace(n)); }, c.grandchild, c.label);
    base::Result<Json> expected = fault.bounded;
    if (!expected && path.failure) expected = error(*path.failure);
    EXPECT_EQ(test::brief(answer), test::brief(expected)) << c.label;
    expect_next_status(n, c.dir, c.label);
    finish(c);
  }
}

std::string subcommand_name(const std::string& subcommand) {
  std::string name = subcommand;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Commands, RequestFaults, testing::ValuesIn(kRequestPaths),
                         [](const testing::TestParamInfo<RequestPath>& info) { return subcommand_name(info.param.subcommand); });

TEST_F(RunnerFaults, RunnerThatExitsBeforeReadingALargeInputFailsWithABrokenPipe) {
  // More than a pipe holds, so the write cannot finish before the runner is gone.
  const std::string large(1 << 20, 'x');
  const Json early = {{"readStdin", false}, {"stdout", "{\"early\":true}"}};
  struct Case {
    std::string subcommand;
    std::function<base::Result<Json>(int)> call;
    std::string expected;
  };
  const Case cases[] = {
      {"usage",
       [&, this](int n) { return local_runner_usage(app_, main_, workspace(n), std::nullopt, Json(large)); },
       "Local usage is unavailable. Reconnect this computer or update Quarn Desktop."},
      {"env-files",
       [&, this](int n) {
         return local_runner_env_files(app_, main_, workspace(n), kEnvironment, std::string("repo"), large);
       },
       base::os_error_text(EPIPE)},
  };
  int n = 200;
  for (const Case& c : cases) {
    ++n;
    test::Leftovers leftovers(c.subcommand);
    fs::path dir = connection(n, {{c.subcommand, early}});
    auto answer = c.call(n);
    EXPECT_EQ(test::brief(answer), test::brief(error(c.expected))) << c.subcommand;
    auto runs = test::runner_runs(dir, c.subcommand);
    ASSERT_EQ(runs.size(), 1u) << c.subcommand;
    EXPECT_EQ(runs[0]["stdinHex"], "") << c.subcommand << ": the fake read its input after all";
    expect_next_status(n, dir, c.subcommand);
    finish(leftovers, dir);
  }
}

TEST_F(RunnerFaults, HungRequestRunHoldsNoLockAndAnswersOnceTheRunnerIsKilled) {
  struct Case {
    std::string subcommand;
    std::function<base::Result<Json>(int)> call;
    std::string expected;  // the runner is killed with nothing on its stderr
  };
  const Case cases[] = {
      {"usage",
       [this](int n) { return local_runner_usage(app_, main_, workspace(n), std::nullopt, Json::object()); },
       "Local usage is unavailable. Reconnect this computer or update Quarn Desktop."},
      {"project-branches",
       [this](int n) { return local_runner_project_branches(app_, main_, workspace(n), kEnvironment); },
       ""},
  };
  int n = 300;
  for (const Case& c : cases) {
    ++n;
    test::Leftovers leftovers(c.subcommand);
    fs::path dir = connection(n, {{c.subcommand, {{"delayMs", 600000}}},
                                  {"status", {{"stdout", R"({"connected":true,"runnerId":"meanwhile"})"}}}});
    auto pending = std::async(std::launch::async, [&] { return c.call(n); });
    ASSERT_TRUE(test::eventually([&] { return !test::runner_runs(dir, c.subcommand).empty(); }))
        << c.subcommand << ": the runner never started";
    // The hung run takes no lock: the status of the same workspace answers meanwhile.
    auto meanwhile = status(n);
    ASSERT_TRUE(meanwhile) << c.subcommand << ": " << meanwhile.error();
    EXPECT_EQ((*meanwhile)["runnerId"], "meanwhile") << c.subcommand;
    EXPECT_NE(pending.wait_for(0s), std::future_status::ready) << c.subcommand << ": the run did not wait";

    const pid_t runner = test::runner_runs(dir, c.subcommand)[0]["pid"].get<pid_t>();
    ASSERT_EQ(::kill(runner, SIGKILL), 0) << c.subcommand;
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << c.subcommand << ": no answer 30 s after the kill";
    EXPECT_EQ(test::brief(pending.get()), test::brief(error(c.expected))) << c.subcommand;
    expect_next_status(n, dir, c.subcommand);
    finish(leftovers, dir);
  }
}

class ConfigureFaults : public RunnerFaults, public testing::WithParamInterface<bool> {};

TEST_P(ConfigureFaults, ConnectOrPrepareAnswersTheConfigureRunsOutcome) {
  const bool prepare = GetParam();
  const std::string code(43, 'c');
  int n = 400;
  for (const RunnerFault& fault : runner_faults()) {
    // A small input may or may not be read before the runner exits.
    if (!fault.step.value("readStdin", true)) continue;
    Case c(*this, ++n, std::string(prepare ? "prepare" : "connect") + ", runner " + fault.name, fault, "configure",
           {{"configure", fault.step}, {"status", {{"exitCode", 1}}}});
    auto answer = test::answer_of(
        [&] {
          return prepare ? local_runner_prepare(app_, main_, *state_, workspace(n), std::nullopt)
                         : local_runner_connect(app_, main_, *state_, workspace(n), std::nullopt, code);
        },
        c.grandchild, c.label);
    EXPECT_EQ(test::brief(answer), test::brief(fault.bounded)) << c.label;
    // A connect whose configure succeeded starts the daemon; a failed one leaves none. Prepare
    // starts one only for an answer whose "connected" is true.
    const bool connected = fault.bounded && fault.bounded->is_object() && fault.bounded->value("connected", Json()) == true;
    EXPECT_EQ(has_child(c.dir), fault.bounded && (!prepare || connected)) << c.label;
    expect_next_status(n, c.dir, c.label);
    finish(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ConfigureFaults, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "prepare" : "connect"; });

TEST_F(RunnerFaults, StopOfLocalExecutionReportsAFailedHaltAndCanBeTriedAgain) {
  int n = 600;
  for (const RunnerFault& fault : runner_faults()) {
    Case c(*this, ++n, fault.name, fault, "halt", {{"halt", fault.step}});
    auto stopped = test::answer_of([&] { return stop_local_execution(app_); }, c.grandchild, c.label);
    if (fault.bounded) {
      EXPECT_TRUE(stopped) << c.label << ": " << stopped.error();
      EXPECT_TRUE(processes().quitting.load()) << c.label;
      // Once stopped, a status names the stop instead of starting anything.
      auto answer = status(n);
      ASSERT_TRUE(answer) << c.label << ": " << answer.error();
      EXPECT_EQ((*answer)["error"], "Quarn is stopping local execution before quitting") << c.label;
      EXPECT_FALSE(has_child(c.dir)) << c.label;
      processes().quitting.store(false);
    } else {
      ASSERT_FALSE(stopped) << c.label;
      EXPECT_EQ(stopped.error(), fault.bounded.error()) << c.label;
      EXPECT_FALSE(processes().quitting.load()) << c.label << ": a failed stop must let the shell go on";
      expect_next_status(n, c.dir, c.label);
    }
    finish(c);
  }
}

TEST_F(RunnerFaults, DaemonKilledByASignalIsReapedAndReplaced) {
  const char* signals[] = {"SIGKILL", "SIGSEGV", "SIGTERM"};
  int n = 700;
  for (const char* signal : signals) {
    ++n;
    test::Leftovers leftovers(signal);
    fs::path dir = connection(n, {{"status", {{"exitCode", 1}}}, {"daemon", {{"progress", "none"}}}});
    // The first status starts the daemon; a later one reads it over its endpoint.
    ASSERT_TRUE(status(n)) << signal;
    ASSERT_TRUE(has_child(dir)) << signal;
    auto pid_of_daemon = [&]() -> pid_t {
      auto children = processes().children.lock();
      auto it = children->find(dir.string());
      return it == children->end() ? -1 : it->second.pid();
    };
    const pid_t first = pid_of_daemon();
    ASSERT_TRUE(test::eventually([&] {
      auto answer = status(n);
      return answer && (*answer)["recovering"] == false;
    })) << signal << ": the daemon never answered";

    steer(dir, {{"status", {{"exitCode", 1}}}, {"daemon", {{"progress", "none"}, {"signal", signal}}}});
    ASSERT_TRUE(test::eventually([&] { return !test::zombie_children().empty(); }))
        << signal << ": the daemon did not die";
    steer(dir, {{"status", {{"exitCode", 1}}}, {"daemon", {{"progress", "none"}}}});
    // The dead daemon's endpoint refuses; the shell reaps its child and starts another.
    auto answer = status(n);
    ASSERT_TRUE(answer) << signal << ": " << answer.error();
    EXPECT_EQ((*answer)["recovering"], true) << signal << ": " << answer->dump();
    EXPECT_EQ(test::zombie_children(), std::vector<std::string>{}) << signal;
    const pid_t second = pid_of_daemon();
    EXPECT_NE(second, first) << signal;
    EXPECT_GT(second, 0) << signal;
    ASSERT_TRUE(test::eventually([&] {
      auto again = status(n);
      return again && (*again)["recovering"] == false;
    })) << signal << ": the new daemon never answered";
    finish(leftovers, dir);
  }
}

}  // namespace
}  // namespace quarn::local_runner
