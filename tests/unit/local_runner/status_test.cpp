/*
 * Asks local_runner_status about connection directories laid out on disk, with a fake runner
 * steered to answer or to be unreachable, and compares the whole JSON object or error text that
 * comes back. The early answers, given without running the runner, are an unknown environment, a
 * missing runner, an unconnected workspace and a connection still being set up; otherwise the
 * connection is supervised, unless a sign-in is open, and the runner's status is condensed.
 * Poisoned locks show how far a call got before it answered. Side effects are checked as well:
 * directories created, runs the fake runner logged, and daemons left as children.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "hostile_files.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::kWs;

// Holds the shorthand for the call under test; the fixture it derives from supplies the window,
// the state, the fake runner and the directories.
class StatusCommand : public test::RunnerCommand {
 protected:
  base::Result<Json> status(const std::string& workspace = kWs, OptText environment = std::nullopt) {
    return local_runner_status(app_, main_, *state_, workspace, std::move(environment));
  }
  // Case F as the fake runner's own status gives it.
  Json status_from(const Json& runner_status, const Json& record = Json{{"workspaceId", kWs}, {"runnerId", "rec-1"}}) {
    // The record and the steering must be in place before the call, since the answer is drawn from
    // both.
    fs::path dir = connect(kWs, record, answering(runner_status));
    auto answer = status();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_FALSE(has_child(dir)) << "a healthy status starts no daemon";
    // A failed call has already been reported above; the null object only keeps the error from
    // being dereferenced.
    return answer ? *answer : Json();
  }
};

// Told for a workspace or environment without a connection. Tests compare whole objects, so an
// added member such as "runnerId" or "recovering" would fail them.
const Json kUnconnected = Json::parse(R"({"available":true,"capabilities":[],"connected":false})");

TEST_F(StatusCommand, UnknownEnvironmentAnswersBeforeAnythingIsCreatedOrLocked) {
  // With the runner gone and the lock poisoned, reaching either check would change the answer, so
  // kUnconnected shows the environment was looked up first.
  remove_runner();
  test::poison(*state_->setup_lock);
  EXPECT_EQ(status(kWs, "env-1"), kUnconnected);
  EXPECT_FALSE(fs::exists(root())) << "nothing is created for an environment nobody connected";

  // A connection of the workspace without that environment is no match either.
  connect(kWs, Json{{"workspaceId", kWs}, {"projects", {{{"environmentId", "env-2"}}}}});
  // The workspace now has a directory and a record, yet "env-2" does not match "env-1", so the
  // answer is the same as with nothing on disk.
  EXPECT_EQ(status(kWs, "env-1"), kUnconnected);
}

TEST_F(StatusCommand, MissingRunnerIsToldBeforeTheLockConnectedOrNot) {
  remove_runner();
  // The poisoned lock would turn the answer into an error, so getting an object back shows the
  // runner is looked for first.
  test::poison(*state_->setup_lock);
  const std::string other = "0a1b2c3d-0000-4000-8000-0000000000bb";
  const std::string broken = "0a1b2c3d-0000-4000-8000-0000000000cc";
  connect(kWs, Json{{"workspaceId", kWs}, {"runnerId", {{"id", 7}}}});
  fs::path broken_dir = root() / broken;
  test::write_file(broken_dir / "connection.json", "{not json");
  struct Case {
    std::string workspace;
    Json runner_id;
  } cases[] = {
      {kWs, Json{{"id", 7}}},  // copied whole, whatever its type
      {other, nullptr},        // no directory: one is made, with no record in it
      {broken, nullptr},       // a record that is not JSON gives no value
  };
  for (const Case& c : cases) {
    // A missing runner is told as a value, not as an error. "connected" is false even for kWs,
    // which does have a record, and only "runnerId" differs between the cases.
    Json expected = {{"available", false}, {"capabilities", Json::array()}, {"connected", false},
                     {"error", kRunnerNotIncluded},   {"runnerId", c.runner_id},         {"unusable", true}};
    EXPECT_EQ(status(c.workspace), expected) << c.workspace;
  }
  EXPECT_EQ(test::mode_of(root() / other), 0700u);
}

TEST_F(StatusCommand, UnconnectedWorkspaceGetsAnEmptyPrivateDirectory) {
  EXPECT_EQ(status(), kUnconnected);
  fs::path dir = root() / kWs;
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_empty(dir)) << "no runner ran in it";
}

TEST_F(StatusCommand, ConnectionBeingSetUpIsToldFromItsRecordsAlone) {
  struct Case {
    const char* what;
    const char* file;
    const char* contents;
    Json answer;
  } cases[] = {
      {"disconnected", "disconnected.json", "",
       Json::parse(R"({"available":true,"capabilities":[],"connected":false,"recovering":false,"revoked":true,)"
                   R"("runnerId":"rec-1"})")},
      {"pairing", "pairing.json", R"({"enrollmentCode":null})",
       Json::parse(R"({"available":true,"capabilities":[],"connected":false,"recovering":true,"revoked":false,)"
                   R"("runnerId":"rec-1"})")},
  };
  for (const Case& c : cases) {
    // The runner is steered to report itself connected, so "connected" being false in the answer
    // can only come from the file written next.
    fs::path dir = connect(kWs, Json{{"workspaceId", kWs}, {"runnerId", "rec-1"}}, answering({{"connected", true}}));
    // disconnected.json is written empty, so its presence is enough to mark the connection as
    // revoked; its contents are not needed.
    test::write_file(dir / c.file, c.contents);
    EXPECT_EQ(status(), c.answer) << c.what;
    EXPECT_TRUE(test::runner_runs(dir, "status").empty()) << c.what << ": no status is read";
    EXPECT_FALSE(has_child(dir)) << c.what << ": no daemon is started";
    // Both cases use the directory of kWs, so the marker has to go before the next pass; otherwise
    // disconnected.json would still be there when pairing.json is tested.
    fs::remove(dir / c.file);
  }
}

TEST_F(StatusCommand, ConnectionBeingSetUpWithABrokenRecordFailsWithTheReadersText) {
  // Named by the workspace, so the directory is found even though its record cannot be read.
  const std::string record = R"({"workspaceId":)";
  fs::path dir = root() / kWs;
  test::write_file(dir / "connection.json", record);
  // This marker sends the call down the path that must parse the record. Without it a broken
  // record only costs the "runnerId", as RecordWithoutRunnerIdOrNotJsonLeavesNull shows.
  test::write_file(dir / "disconnected.json", "");
  auto answer = status();
  ASSERT_FALSE(answer);
  // The expected text comes from parsing the same bytes with the same parser, so the test does not
  // depend on the parser's wording.
  EXPECT_EQ(answer.error(), base::parse_json(record).error());
}

TEST_F(StatusCommand, ARecordThatIsNoSmallRegularFileIsUnreadableAndNeverHolds) {
  // The runner's status cannot be read, so a supervised connection gets a daemon and the
  // fallback; the answer and the daemon tell which records counted.
  auto fallback = [](const Json& runner_id) {
    // "connected" stays true although nothing could be read from the runner; "recovering" is what
    // tells the caller that the daemon is not answering yet.
    return Json{{"available", true},  {"capabilities", Json::array()}, {"connected", true},      {"error", nullptr},
                {"recovering", true}, {"revoked", false},              {"runnerId", runner_id}};
  };
  const Json pending = Json::parse(
      R"({"available":true,"capabilities":[],"connected":false,"recovering":true,"revoked":false,"runnerId":"rec-1"})");
  // Stamped one second before the fixture clock's present, so the sign-in counts as open when the
  // record is readable.
  const std::string opening = R"({"state":"opening","at":)" + std::to_string(epoch_millis(clock_) - 1000) + "}";
  // One record file the status depends on, with what it holds and what should follow. Only the
  // link variant needs its own expectation, because a record that cannot be read is treated alike
  // for the files other than connection.json.
  struct File {
    const char* name;
    Json record;           // what the oversize file holds, padded
    Json linked;           // what the linked file holds
    Json linked_answer;    // the answer when the link is followed
    bool linked_daemon;    // whether the link's record lets a daemon start
  } files[] = {
      {"connection.json", {{"runnerId", "big"}}, {{"runnerId", "linked"}}, fallback("linked"), true},
      {"pairing.json", {{"enrollmentCode", nullptr}}, {{"enrollmentCode", nullptr}}, pending, false},
      {"login.json", Json::parse(opening), Json::parse(opening), fallback("rec-1"), false},
      {"broker.json", {{"port", 9}, {"token", std::string(64, 'a')}}, {{"port", 9}, {"token", std::string(64, 'a')}},
       fallback("rec-1"), true},
  };
  // Numbers the workspaces so that each case gets a fresh directory. Starting at 10 keeps the
  // suffix at two digits and the last group of the id at twelve: n = 0 gives 000000000110.
  int n = 0;
  auto check = [&](const std::string& what, const fs::path& hostile, const std::string& expected, bool daemon) {
    // Advances n, while the callers build the same id from n without changing it. Each setup must
    // therefore be followed by exactly one check, or the two would name different directories.
    const std::string workspace = "0a1b2c3d-0000-4000-8000-0000000001" + std::to_string(10 + n++);
    const fs::path dir = root() / workspace;
    auto answer = test::answered_in_time(hostile, [&] { return status(workspace); }, what);
    EXPECT_EQ(test::show(answer), expected) << what;
    EXPECT_EQ(has_child(dir), daemon) << what;
    test::end_children(processes());
  };
  for (const File& file : files) {
    for (const auto& [kind, kind_name] : test::kHostileKinds) {
      const std::string workspace = "0a1b2c3d-0000-4000-8000-0000000001" + std::to_string(10 + n);
      const fs::path dir = root() / workspace;
      // An unreachable runner makes the daemon start observable: a healthy status would start
      // none, and has_child could not tell the cases apart.
      steer(dir, unreachable());
      Json record{{"workspaceId", workspace}, {"runnerId", "rec-1"}};
      Json oversize = file.record, linked = file.linked;
      if (file.name == std::string("connection.json")) {
        // The planted file is itself the connection record here, so both variants must name this
        // case's workspace.
        oversize["workspaceId"] = linked["workspaceId"] = workspace;
      } else {
        // The other files only matter beside a readable connection record, so a regular one is
        // written first.
        test::write_file(dir / "connection.json", record.dump());
      }
      test::plant(dir / file.name, kind, oversize, linked);
      // Without a regular connection.json the workspace is not connected at all.
      Json answer = fallback(file.name == std::string("connection.json") ? Json(nullptr) : Json("rec-1"));
      bool daemon = true;
      // A link is followed and its record counts. For pairing.json that means the pending answer
      // and no daemon, while an oversize pairing.json is ignored and gives the fallback with
      // "rec-1" and a daemon.
      if (kind == test::Hostile::link) {
        answer = file.linked_answer;
        // An open sign-in read through the link keeps the daemon from starting, though the answer
        // is still the fallback; a broker record does not hold it back.
        daemon = file.linked_daemon;
      } else if (file.name == std::string("connection.json") && kind != test::Hostile::oversize) {
        answer = Json::parse(R"({"available":true,"capabilities":[],"connected":false})");
        daemon = false;
      }
      check(std::string(file.name) + " as " + kind_name, dir / file.name, "value " + answer.dump(), daemon);
    }
  }

  // A connection being set up reads its record again, and fails with the system's text.
  {
    const std::string workspace = "0a1b2c3d-0000-4000-8000-0000000001" + std::to_string(10 + n);
    const fs::path dir = root() / workspace;
    steer(dir, unreachable());
    // The readable pairing record changes the outcome: in the loop above an oversize
    // connection.json gave the fallback, here it makes the whole call fail.
    test::write_file(dir / "pairing.json", R"({"enrollmentCode":null})");
    test::plant(dir / "connection.json", test::Hostile::oversize, Json{{"workspaceId", workspace}}, nullptr);
    check("a pairing beside an oversize connection.json", dir / "connection.json", "error File too large", false);
  }
  // The daemon's log is only appended to, but a FIFO there must not hold the start either.
  {
    const std::string workspace = "0a1b2c3d-0000-4000-8000-0000000001" + std::to_string(10 + n);
    const fs::path dir = root() / workspace;
    steer(dir, unreachable());
    test::write_file(dir / "connection.json", Json{{"workspaceId", workspace}, {"runnerId", "rec-1"}}.dump());
    test::plant(dir / "runner.log", test::Hostile::fifo, nullptr, nullptr);
    // The text is the system's message for ENXIO, which opening a FIFO for writing without
    // blocking gives when nobody has it open for reading. The failed start is told inside the
    // object, and no child is left.
    const Json unusable{{"available", true}, {"capabilities", Json::array()}, {"connected", true},
                        {"error", "No such device or address"}, {"runnerId", "rec-1"}, {"unusable", true}};
    check("runner.log as a FIFO", dir / "runner.log", "value " + unusable.dump(), false);
  }
}

TEST_F(StatusCommand, RunnerStatusIsCondensed) {
  // "record" is the connection record's runnerId; every other member comes from the status.
  struct Case {
    // Flags count only when they are JSON true: "yes" does not revoke, and "true" as a string is
    // not connected. In the answer, "connected" means not revoked, while "recovering" is set when
    // the runner is not connected or is stopping; revocation clears both. So {"connected":false}
    // gives connected true and recovering true. "capabilities", "error" and "runnerId" are copied
    // whatever their type, and a null that is present wins: "runnerId":null does not fall back to
    // "rec-1".
    const char* status;
    const char* answer;
  } cases[] = {
      {R"({"connected":true})",
       R"({"available":true,"capabilities":[],"connected":true,"error":null,"recovering":false,"revoked":false,"runnerId":"rec-1"})"},
      {R"({"connected":true,"stopping":true})",
       R"({"available":true,"capabilities":[],"connected":true,"error":null,"recovering":true,"revoked":false,"runnerId":"rec-1"})"},
      {R"({"connected":false})",
       R"({"available":true,"capabilities":[],"connected":true,"error":null,"recovering":true,"revoked":false,"runnerId":"rec-1"})"},
      {R"({"connected":"true","stopping":false})",
       R"({"available":true,"capabilities":[],"connected":true,"error":null,"recovering":true,"revoked":false,"runnerId":"rec-1"})"},
      {R"({"revoked":true,"connected":true,"stopping":true})",
       R"({"available":true,"capabilities":[],"connected":false,"error":null,"recovering":false,"revoked":true,"runnerId":"rec-1"})"},
      {R"({"revoked":"yes","connected":true})",
       R"({"available":true,"capabilities":[],"connected":true,"error":null,"recovering":false,"revoked":false,"runnerId":"rec-1"})"},
      {R"({"connected":true,"capabilities":["codex",{"x":1}],"error":{"code":3},"runnerId":"run-9"})",
       R"({"available":true,"capabilities":["codex",{"x":1}],"connected":true,"error":{"code":3},"recovering":false,"revoked":false,"runnerId":"run-9"})"},
      {R"({"connected":true,"capabilities":null,"error":"boom","runnerId":null})",
       R"({"available":true,"capabilities":null,"connected":true,"error":"boom","recovering":false,"revoked":false,"runnerId":null})"},
      {R"({"connected":true,"capabilities":"all"})",
       R"({"available":true,"capabilities":"all","connected":true,"error":null,"recovering":false,"revoked":false,"runnerId":"rec-1"})"},
  };
  // Parsing both sides makes the comparison independent of member order and spacing.
  for (const auto& c : cases) EXPECT_EQ(status_from(Json::parse(c.status)), Json::parse(c.answer)) << c.status;
}

TEST_F(StatusCommand, RecordWithoutRunnerIdOrNotJsonLeavesNull) {
  // Neither the runner's status nor the record names an id, so there is nothing to fall back on.
  EXPECT_EQ(status_from({{"connected", true}}, Json{{"workspaceId", kWs}})["runnerId"], nullptr);
  // A broken record is found by its directory's name and still gives no value.
  test::write_file(root() / kWs / "connection.json", "[1,");
  auto answer = status();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["runnerId"], nullptr);
}

TEST_F(StatusCommand, WithAMatchingEnvironmentTheRunnerIsAsked) {
  // The environment is looked up among the record's projects. The match lets the call go on to the
  // runner, and since the record has no "runnerId", the "r" below can only come from its status.
  connect(kWs, Json{{"workspaceId", kWs}, {"projects", {{{"environmentId", "env-1"}}}}},
          answering({{"connected", true}, {"runnerId", "r"}}));
  auto answer = status(kWs, "env-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["runnerId"], "r");
  EXPECT_EQ((*answer)["recovering"], false);
}

TEST_F(StatusCommand, UnreadableStatusStartsTheDaemonAndAnswersTheFallback) {
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}, {"runnerId", "rec-1"}}, unreachable());
  auto answer = status();
  ASSERT_TRUE(answer) << answer.error();
  // A status that cannot be read is not an error: the caller sees a connection that is recovering,
  // with the id taken from the record.
  EXPECT_EQ(*answer, Json::parse(R"({"available":true,"capabilities":[],"connected":true,"error":null,)"
                                 R"("recovering":true,"revoked":false,"runnerId":"rec-1"})"));
  EXPECT_TRUE(has_child(dir)) << "asking for the status supervises the daemon";
}

TEST_F(StatusCommand, OpenSignInReadsTheStatusWithoutSupervising) {
  fs::path dir = connect(kWs, Json{{"workspaceId", kWs}}, unreachable());
  test::write_file(dir / "login.json", R"({"state":"opening","at":)" + std::to_string(epoch_millis(clock_) - 1000) + "}");
  auto answer = status();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["recovering"], true);
  EXPECT_FALSE(has_child(dir)) << "no daemon is started while a sign-in is open";
  EXPECT_EQ(test::runner_runs(dir, "status").size(), 1u) << "one read, and no supervision's read before it";
}

TEST_F(StatusCommand, FailedSupervisionIsToldInTheObject) {
  connect(kWs, Json{{"workspaceId", kWs}, {"runnerId", "rec-1"}}, answering({{"connected", true}}));
  // Supervision refuses to go on once the application is quitting, so the healthy status the
  // runner would give never reaches the answer.
  processes().quitting = true;
  auto answer = status();
  ASSERT_TRUE(answer) << answer.error();
  // Differs from the fallback for an unreadable status: "unusable" is present, while "recovering"
  // and "revoked" are absent.
  EXPECT_EQ(*answer, (Json{{"available", true},
                           {"capabilities", Json::array()},
                           {"connected", true},
                           {"error", kStoppingBeforeQuit},
                           {"runnerId", "rec-1"},
                           {"unusable", true}}));
}

TEST_F(StatusCommand, PoisonedSetupLockFailsAConnectedWorkspace) {
  connect(kWs);
  // With the runner present and the workspace connected, no early answer applies, so the call gets
  // as far as the lock and its failure is returned as an error, not as an object.
  test::poison(*state_->setup_lock);
  auto answer = status();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Local setup is unavailable");
}

TEST_F(StatusCommand, RefusedCallerTouchesNothing) {
  // A window other than main_, though its URL lies under test::kBase.
  auto child = std::make_shared<test::FakeWindow>("child-1f", std::string(test::kBase) + "/desktop");
  auto answer = local_runner_status(app_, child, *state_, kWs, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Local projects can only be managed from the main Quarn window");
  // An accepted call for an unconnected workspace would have created its directory, so the missing
  // root shows the caller is checked before that.
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace quarn::local_runner
