/*
 * Drives two commands that pass a JSON request to a runner process on its standard input and
 * return the JSON it prints. The fixture calls both from the main window; a test connects a
 * workspace, scripts the fake runner's next answers with `steer`, calls a command, then reads back
 * the logged runs. Usage hides the cause of a failed run behind one text, while review reports the
 * runner's own. Review also limits the size of its request and, for the actions "preview" and
 * "folder", hands the runner's target to an opener program. Opener tests must call
 * `use_fake_opener` first, so that calls land in a log instead of a real program.
 */
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>

#include "local_runner/commands.hpp"
#include "command_world.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::kWorkspace;

// Compared for equality below, so a change of wording in the command has to be made here too.
constexpr char kTargetLikeOption[] = "Local review returned an opener target that would be read as an option";
constexpr char kUsageFailed[] = "Local usage is unavailable. Reconnect this computer or update Quarn Desktop.";

class UsageReview : public test::CommandWorld {
 protected:
  // The window is fixed to `main_`; a test that needs another window must call the command itself.
  // Without an environment the request is tied to the workspace alone.
  base::Result<Json> usage(const Json& request, std::optional<std::string> environment = std::nullopt) {
    return local_runner_usage(app_, main_, kWorkspace, std::move(environment), request);
  }
  base::Result<Json> review(const Json& request, std::optional<std::string> environment = std::nullopt) {
    return local_runner_review(app_, main_, kWorkspace, std::move(environment), request);
  }
  // The fake opener first on PATH; each call of it is one list of its arguments.
  void use_fake_opener() {
    // The path has to be set before the variable is built from it, and `opened` later reads the
    // same path.
    opener_log_ = temp_.path() / "opener.log";
    use_fake_programs();
    opener_env_.emplace("FAKE_OPENER_LOG", opener_log_.c_str());
  }
  std::vector<std::vector<std::string>> opened() const { return test::logged_calls(opener_log_); }

  fs::path opener_log_;
  // Empty until `use_fake_opener` runs, so tests that open nothing leave the variable alone. It
  // lives as long as the fixture.
  std::optional<test::ScopedEnv> opener_env_;
};

TEST_F(UsageReview, RequestReachesTheRunnerAsCompactSortedJsonAndTheAnswerComesBackUnchanged) {
  fs::path dir = connect(kWorkspace);
  // The third request shows both rules at once: "z" comes before "a" in the input but after it in
  // what is written, and the spaces are gone while "é" stays as it is.
  struct Case {
    Json request;
    std::string written;
  } cases[] = {
      {nullptr, "null"},
      {"text", R"("text")"},
      {Json::parse(R"({"z": 1, "a": {"y": [true, null], "b": "é"}})"), R"({"a":{"b":"é","y":[true,null]},"z":1})"},
  };
  for (const auto& c : cases) {
    auto used = usage(c.request);
    ASSERT_TRUE(used) << used.error();
    // The fake runner echoes its input and its subcommand, so equality shows that the answer was
    // neither wrapped nor changed.
    EXPECT_EQ(*used, (Json{{"received", c.request}, {"subcommand", "usage"}}));
    auto reviewed = review(c.request);
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_EQ(*reviewed, (Json{{"received", c.request}, {"subcommand", "review"}}));
  }
  // Calls of the two subcommands alternate, but the log is read per subcommand, so run `i` of each
  // belongs to case `i`.
  auto usages = runs(dir, "usage");
  auto reviews = runs(dir, "review");
  ASSERT_EQ(usages.size(), std::size(cases));
  ASSERT_EQ(reviews.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stdin_of(usages[i]), cases[i].written);
    EXPECT_EQ(stdin_of(reviews[i]), cases[i].written);
    // The exact list also proves that the request is not on the command line; it travels on
    // standard input only.
    EXPECT_EQ(args_of(usages[i]), (std::vector<std::string>{"usage", "--data-dir", dir.string()}));
  }
}

TEST_F(UsageReview, UsageFoldsEveryRunFailureIntoOneTextWhileReviewPassesTheRunnersOwn) {
  fs::path dir = connect(kWorkspace);
  // One step is played to both commands, so the two texts differ only by how each command treats
  // the failure. Review trims the runner's standard error, and has an empty text when the runner
  // exits with 2 or is killed without having written anything.
  struct Case {
    Json step;
    std::string review_error;
  } cases[] = {
      {{{"exitCode", 1}, {"stderr", "  quota service down\n"}}, "quota service down"},
      {{{"exitCode", 2}}, ""},
      {{{"stdout", "not json"}}, "The local runner returned an invalid response"},
      {{{"signal", "SIGKILL"}}, ""},
  };
  for (const auto& c : cases) {
    steer(dir, Json{{"usage", c.step}, {"review", c.step}});
    // An empty object names no action, so review stays clear of the opener and the error can only
    // come from the run.
    auto used = usage(Json::object());
    ASSERT_FALSE(used) << c.step.dump();
    EXPECT_EQ(used.error(), kUsageFailed) << c.step.dump();
    auto reviewed = review(Json::object());
    ASSERT_FALSE(reviewed) << c.step.dump();
    EXPECT_EQ(reviewed.error(), c.review_error) << c.step.dump();
  }
  // A runner that cannot even start is a run failure too.
  fs::remove(runtime() / "node");
  test::write_file(runtime() / "node", "not a program");
  // Without an execute bit the system refuses to start the file. Review passes on the system's
  // text, and usage still gives its fixed one.
  fs::permissions(runtime() / "node", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(usage(nullptr).error(), kUsageFailed);
  EXPECT_EQ(review(nullptr).error(), "Permission denied");
}

TEST_F(UsageReview, DirectoryTextsPassUnchangedAndAWorkspaceWithoutOneGetsItCreated) {
  // Without a runner in the build, the directory's text comes before any usage text.
  fs::remove(runtime() / "main.js");
  // Usage does not fold this into its own text: the failure comes before a run is tried.
  EXPECT_EQ(usage(nullptr).error(), "The local runner is not included in this desktop build");
  EXPECT_EQ(review(nullptr).error(), "The local runner is not included in this desktop build");
  // A second, complete resource directory takes the place of the damaged one, so the rest of the
  // test has a runner again.
  test::make_resource_dir(temp_.path() / "resources2");
  platform_->resources = temp_.path() / "resources2";

  // The connection knows only "env-1"; asking for "env-2" must fail although the workspace itself
  // is connected.
  connect(kWorkspace, Json{{"projects", Json::array({{{"environmentId", "env-1"}}})}});
  EXPECT_EQ(test::show(usage(nullptr, "env-2")), "error This project is not connected on this computer");
  EXPECT_EQ(test::show(review(nullptr, "env-2")), "error This project is not connected on this computer");
  // The refused requests left nothing behind: the connected workspace is still the only entry.
  EXPECT_EQ(root_entries(), (std::vector<std::string>{kWorkspace}));

  // No connection at all: the workspace's directory is made (0700) and the runner runs there.
  const std::string other = "0a1b2c3d-0000-4000-8000-0000000000ff";
  // This workspace was never passed to `connect`, yet the command succeeds, because no environment
  // is named that would need a connection.
  ASSERT_TRUE(local_runner_usage(app_, main_, other, std::nullopt, nullptr));
  struct stat made {};
  ASSERT_EQ(::stat((root() / other).c_str(), &made), 0);
  // The mask keeps the set-user, set-group and sticky bits as well, so none of them may be set
  // either.
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(runs(root() / other, "usage").size(), 1u);
}

TEST_F(UsageReview, NeitherCommandWaitsForTheSetupLock) {
  fs::path dir = connect(kWorkspace);
  // Held until the test ends, so a command that took this lock could not finish meanwhile.
  auto held = state_->setup_lock->lock();
  // Runs on its own thread so that this one can time the commands instead of blocking with them.
  // Review is called only if usage succeeded, so a true result means that both did.
  auto both = std::async(std::launch::async, [&] { return usage(nullptr) && review(nullptr); });
  ASSERT_EQ(both.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a command waited for the setup lock";
  EXPECT_TRUE(both.get());
  EXPECT_TRUE(runs(dir, "daemon").empty()) << "neither starts a daemon";
}

TEST_F(UsageReview, ReviewSizeIsMeasuredCompactAfterAuthorizeAndBeforeAnyRunner) {
  fs::path dir = connect(kWorkspace);
  // {"k":"..."} adds 8 bytes around the text; the page's own spacing does not count.
  Json at_limit{{"k", std::string(8184, 'x')}};
  // The 8184 characters of the first text make 8184 + 8 = 8192 bytes and pass; one more character
  // makes 8193 and is refused.
  Json over{{"k", std::string(8185, 'x')}};
  ASSERT_TRUE(review(at_limit));
  EXPECT_EQ(stdin_of(runs(dir, "review").back()), at_limit.dump());
  EXPECT_EQ(review(over).error(), "Local review request is too large");
  // Still the one run of the accepted request: the size check comes before the runner is started.
  EXPECT_EQ(runs(dir, "review").size(), 1u);
  // Usage has no limit of its own.
  EXPECT_TRUE(usage(Json{{"k", std::string(100'000, 'x')}}));

  // The request is too large and the window is the wrong one; getting the window's error shows
  // which check comes first.
  auto child = std::make_shared<test::FakeWindow>("child-1", std::string(test::kBase) + "/desktop");
  EXPECT_EQ(local_runner_review(app_, child, kWorkspace, std::nullopt, over).error(),
            "Local projects can only be managed from the main Quarn window");
}

TEST_F(UsageReview, OpenerActionsOpenTheRunnersTargetAsOneArgument) {
  use_fake_opener();
  fs::path dir = connect(kWorkspace);
  // The extra "more" member and the shell characters serve two checks: an answer passed through
  // whole is told apart from `{"opened": true}`, and the target must arrive as one argument with
  // the semicolon in it.
  const Json target_answer{{"target", "/tmp/a b; touch pwned"}, {"more", 1}};
  struct Case {
    std::string name;
    Json request;
    Json answer;  // what the fake runner prints
    base::Result<Json> expected;
    // The expected calls of the opener, each a list of arguments. An empty outer list means it was
    // not started, while a list holding one empty text means it was started with an empty
    // argument.
    std::vector<std::vector<std::string>> opened;
  };
  const Json preview{{"action", "preview"}};
  const auto refused = base::Result<Json>(base::fail(kTargetLikeOption));
  const Case cases[] = {
      {"preview", {{"action", "preview"}}, target_answer, Json{{"opened", true}}, {{"/tmp/a b; touch pwned"}}},
      {"folder", {{"action", "folder"}}, Json{{"target", "/srv/x"}}, Json{{"opened", true}}, {{"/srv/x"}}},
      {"empty target", {{"action", "folder"}}, Json{{"target", ""}}, Json{{"opened", true}}, {{""}}},
      {"dash inside", {{"action", "folder"}}, Json{{"target", "/srv/-x"}}, Json{{"opened", true}}, {{"/srv/-x"}}},
      // The opener would take these for its own options: it is never started for them.
      {"option target", {{"action", "preview"}}, Json{{"target", "--manual"}}, base::fail(kTargetLikeOption), {}},
      {"lone dash", {{"action", "folder"}}, Json{{"target", "-"}}, base::fail(kTargetLikeOption), {}},
      {"ordinary address", preview, Json{{"target", "https://a.test/-x"}}, Json{{"opened", true}}, {{"https://a.test/-x"}}},
      {"dash in an address's path", preview, Json{{"target", "ssh://git@host-a.test/-repo"}}, Json{{"opened", true}},
       {{"ssh://git@host-a.test/-repo"}}},
      // The handler the opener picks by the scheme would take the host or path for an option.
      {"ssh host", preview, Json{{"target", "ssh://-oProxyCommand=touch%20/tmp/x"}}, refused, {}},
      {"ssh host, unparsed", preview, Json{{"target", "ssh://-oProxyCommand=sh -c x"}}, refused, {}},
      {"opaque path", preview, Json{{"target", "vscode:-x"}}, refused, {}},
      {"opaque host", preview, Json{{"target", "cursor://--x"}}, refused, {}},
      {"host after user", preview, Json{{"target", "SSH://git@-host.test/repo"}}, refused, {}},
      {"space first", preview, Json{{"target", " ssh://-x"}}, refused, {}},
      // One argument, no shell between: a control character in a path is the path's own.
      {"tab in a path", {{"action", "folder"}}, Json{{"target", "/srv/a\tfolder"}}, Json{{"opened", true}},
       {{"/srv/a\tfolder"}}},
      {"other case", {{"action", "Preview"}}, target_answer, target_answer, {}},
      {"other action", {{"action", "diff"}}, target_answer, target_answer, {}},
      {"action not text", {{"action", 1}}, target_answer, target_answer, {}},
      {"not an object", Json::array({"preview"}), target_answer, target_answer, {}},
      {"answer not object", {{"action", "preview"}}, Json::array(), base::fail("Local review did not return an opener target"), {}},
      {"no target", {{"action", "preview"}}, Json{{"path", "/x"}}, base::fail("Local review did not return an opener target"), {}},
      {"target number", {{"action", "preview"}}, Json{{"target", 5}}, base::fail("Local review did not return an opener target"), {}},
      {"target null", {{"action", "preview"}}, Json{{"target", nullptr}}, base::fail("Local review did not return an opener target"), {}},
  };
  for (const auto& c : cases) {
    // The log grows with each call, so it is removed to let every case see only its own.
    fs::remove(opener_log_);
    steer(dir, Json{{"review", {{"stdout", c.answer.dump()}}}});
    // Both sides are turned into text, which compares values and errors in one step.
    EXPECT_EQ(test::show(review(c.request)), test::show(c.expected)) << c.name;
    EXPECT_EQ(opened(), c.opened) << c.name;
  }
}

TEST_F(UsageReview, OpenerFailuresAreReported) {
  use_fake_opener();
  // The answer is scripted once for the whole test; only the opener's behaviour changes between
  // the calls.
  fs::path dir = connect(kWorkspace, Json::object(), Json{{"review", {{"stdout", R"({"target":"/srv/x"})"}}}});
  const Json request{{"action", "preview"}};
  {
    // Set for this block only, so the next call does not see the exit code together with the
    // signal.
    test::ScopedEnv exit_code("FAKE_OPENER_EXIT", "3");
    EXPECT_EQ(review(request).error(), "Could not open the local task");
  }
  {
    test::ScopedEnv signal("FAKE_OPENER_SIGNAL", "TERM");
    EXPECT_EQ(review(request).error(), "Could not open the local task");
  }
  // Both failing calls were logged, so the errors came from an opener that did start.
  EXPECT_EQ(opened().size(), 2u);
  // Replaces the search path, fake opener included, so the opener cannot be found. Review then
  // reports the system's text and not its own "Could not open" one.
  test::ScopedEnv no_opener("PATH", (temp_.path() / "empty").c_str());
  EXPECT_EQ(review(request).error(), "No such file or directory");
}

}  // namespace
}  // namespace quarn::local_runner
