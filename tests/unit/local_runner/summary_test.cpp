/*
 * Calls local_summary over numbered connection directories and checks the three counts it returns:
 * connections, active tasks and connected runners. A call also has side effects, and most tests
 * are about those: it prunes the set of background directories, syncs shared workspaces and starts
 * daemons for connections that are set up. They are observed through the fake runner's log, the
 * child processes and the shared sets. The fixture's manual clock decides when a sync falls due
 * again, so the five-minute interval is tested without waiting.
 */
#include "local_runner/summary.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "hostile_files.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Builds a workspace id that ends in n, padded to twelve digits: 7 gives ...-000000000007. The
// buffer holds those twelve digits and the terminating null.
std::string workspace(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("0a1b2c3d-0000-4000-8000-") + tail;
}

class Summary : public test::RunnerCommand {
 protected:
  base::Result<LocalSummary> summary() { return local_summary(app_); }
  // A connection whose runner answers `status`; personal ones are never synced.
  fs::path connection(int n, const Json& status, bool personal = true) {
    Json record{{"workspaceId", workspace(n)}};
    // The member is left out rather than set to false, so a shared connection is one whose record
    // says nothing about it.
    if (personal) record["personalWorkspace"] = true;
    return connect(workspace(n), record, answering(status));
  }
  static std::size_t syncs(const fs::path& dir) { return test::runner_runs(dir, "sync-workspace").size(); }
  void add_background(const std::string& key) { processes().background_dirs.lock()->try_emplace(key); }
  std::vector<std::string> background() {
    std::vector<std::string> keys;
    auto set = processes().background_dirs.lock();
    for (const auto& [key, _] : *set) keys.push_back(key);
    // Sorted so that comparisons do not depend on the order in which the set yields its keys.
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

TEST_F(Summary, NothingConnectedCountsZeroAndNeedsNoRunner) {
  remove_runner();
  // No connection has this path, so pruning must drop it even though there is nothing to count and
  // no runner to ask.
  add_background("/gone");
  EXPECT_EQ(summary(), (LocalSummary{0, 0, 0}));
  EXPECT_TRUE(background().empty());
}

TEST_F(Summary, MissingRunnerFailsAfterPruning) {
  connect(workspace(1));
  remove_runner();
  add_background("/gone");
  auto answer = summary();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kRunnerNotIncluded);
  // The stale key is gone although the call failed: pruning comes before the runner is looked for.
  EXPECT_TRUE(background().empty());
}

TEST_F(Summary, CountsConnectedRunnersAndActiveTasks) {
  struct Case {
    // A runner counts as connected only when "connected" is JSON true and "revoked" is not; the
    // string "true" satisfies neither. A task counts as active for any "activeTaskId" other than
    // null, so false, 0 and the empty string count too.
    Json status;
    bool connected;
    bool active;
  } cases[] = {
      {{{"connected", true}}, true, false},
      {{{"connected", true}, {"revoked", "true"}}, true, false},
      {{{"connected", true}, {"revoked", true}}, false, false},
      {{{"connected", "true"}}, false, false},
      {{{"activeTaskId", false}}, false, true},
      {{{"activeTaskId", 0}}, false, true},
      {{{"activeTaskId", ""}}, false, true},
      {{{"activeTaskId", "t-1"}, {"connected", true}}, true, true},
      {{{"activeTaskId", nullptr}, {"connected", true}}, true, false},
  };
  // One more connection than there are cases, for the unreadable one added after the loop. The
  // nine cases bring the expected result to 10 connections, 4 active tasks and 4 connected.
  LocalSummary expected{std::size(cases) + 1, 0, 0};
  int n = 0;
  for (const Case& c : cases) {
    connection(++n, c.status);
    expected.connected += c.connected;
    expected.active_tasks += c.active;
  }
  // One whose status cannot be read counts as a connection only.
  connect(workspace(++n), Json{{"workspaceId", workspace(n)}, {"personalWorkspace", true}}, unreachable());
  EXPECT_EQ(summary(), expected);
}

TEST_F(Summary, SyncsOnlySharedWorkspacesThatAreSetUp) {
  struct Case {
    // Only JSON true exempts a workspace from the sync; the string "true" and the number 1 leave
    // it shared.
    Json personal;  // null: no member
    const char* extra_file;
    bool synced;
  } cases[] = {
      {true, nullptr, false},        {"true", nullptr, true}, {1, nullptr, true},
      {nullptr, nullptr, true},      {nullptr, "disconnected.json", false},
      {nullptr, "pairing.json", false},
  };
  std::vector<fs::path> dirs;
  int n = 0;
  for (const Case& c : cases) {
    Json record{{"workspaceId", workspace(++n)}};
    if (!c.personal.is_null()) record["personalWorkspace"] = c.personal;
    fs::path dir = connect(workspace(n), record, answering({{"connected", true}}));
    if (c.extra_file) test::write_file(dir / c.extra_file, R"({"enrollmentCode":"E"})");
    dirs.push_back(dir);
  }
  ASSERT_TRUE(summary());
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    auto runs = test::runner_runs(dirs[i], "sync-workspace");
    EXPECT_EQ(runs.size(), cases[i].synced ? 1u : 0u) << "case " << i;
    for (const Json& run : runs) EXPECT_EQ(run["stdinHex"], "") << "case " << i << ": the sync gets no input";
  }
}

TEST_F(Summary, SyncsAgainOnlyAfterThreeHundredWholeSeconds) {
  // The sync fails: it still counts as done, since its time is noted before it runs.
  fs::path dir = connect(workspace(1), Json{{"workspaceId", workspace(1)}},
                         answering({{"connected", true}}, Json{{"sync-workspace", {{"exitCode", 1}}}}));
  ASSERT_TRUE(summary());
  EXPECT_EQ(syncs(dir), 1u);
  clock_.advance(299'900ms);
  ASSERT_TRUE(summary());
  EXPECT_EQ(syncs(dir), 1u) << "299.9 s is 299 whole seconds";
  // Brings the time since the first sync to exactly 300 s, which is already enough.
  clock_.advance(100ms);
  ASSERT_TRUE(summary());
  EXPECT_EQ(syncs(dir), 2u) << "300 s after the first";
  // The second sync restarted the interval and the clock has not moved since, so this call must
  // not sync.
  ASSERT_TRUE(summary());
  EXPECT_EQ(syncs(dir), 2u);
}

TEST_F(Summary, PoisonedSyncRecordOnlyStopsSyncing) {
  fs::path dir = connect(workspace(1), Json{{"workspaceId", workspace(1)}}, answering({{"connected", true}}));
  test::poison(processes().synced);
  // The connection and its connected runner are still counted. This lock differs from those of the
  // background set and of the setup, whose poisoning fails the whole call.
  EXPECT_EQ(summary(), (LocalSummary{1, 0, 1}));
  EXPECT_EQ(syncs(dir), 0u);
}

TEST_F(Summary, SupervisesOnlyConnectionsThatAreSetUpAndNotSigningIn) {
  const auto now_ms = epoch_millis(clock_);
  // Marked personal so that no sync is involved; of the three connections only this one qualifies
  // for supervision.
  fs::path plain = connect(workspace(1), Json{{"workspaceId", workspace(1)}, {"personalWorkspace", true}}, unreachable());
  fs::path pairing = connect(workspace(2), Json{{"workspaceId", workspace(2)}}, unreachable());
  test::write_file(pairing / "pairing.json", R"({"createdAt":)" + std::to_string(now_ms) + "}");
  fs::path signing_in = connect(workspace(3), Json{{"workspaceId", workspace(3)}}, unreachable());
  test::write_file(signing_in / "login.json", R"({"state":"opening","at":)" + std::to_string(now_ms) + "}");
  // Put in the set beforehand so that its removal can be seen. The plain connection is not added
  // here: supervising it is what puts it there.
  add_background(pairing.string());

  EXPECT_EQ(summary(), (LocalSummary{3, 0, 0}));
  EXPECT_TRUE(has_child(plain)) << "a set-up connection's daemon is started";
  EXPECT_FALSE(has_child(pairing));
  EXPECT_FALSE(has_child(signing_in));
  EXPECT_EQ(test::runner_runs(pairing, "status").size(), 1u) << "its status is still read";
  EXPECT_EQ(syncs(signing_in), 1u) << "a sign-in does not stop the sync";
  EXPECT_EQ(background(), std::vector<std::string>{plain.string()}) << "the pairing connection left the set";
}

TEST_F(Summary, ARecordThatIsNoSmallRegularFileIsUnreadableAndNeverHolds) {
  const Json opening = Json::parse(R"({"state":"opening","at":)" + std::to_string(epoch_millis(clock_)) + "}");
  const Json broker{{"port", 9}, {"token", std::string(64, 'a')}};
  struct File {
    const char* name;
    Json record;          // what the oversize file holds, padded
    // The links for pairing.json and login.json lead to valid records of a pairing and an open
    // sign-in, which keep the daemon from starting.
    bool linked_daemon;   // whether the linked file (the same record) lets a daemon start
  } files[] = {
      {"connection.json", {{"personalWorkspace", true}}, true},
      {"pairing.json", {{"enrollmentCode", nullptr}}, false},
      {"login.json", opening, false},
      {"broker.json", broker, true},
  };
  int n = 0;
  for (const File& file : files) {
    for (const auto& [kind, kind_name] : test::kHostileKinds) {
      const std::string what = std::string(file.name) + " as " + kind_name;
      const fs::path dir = root() / workspace(++n);
      // The runner's status cannot be read, so the daemon is started wherever supervision is
      // allowed, and the active and connected counts stay at zero.
      steer(dir, unreachable());
      Json record{{"workspaceId", workspace(n)}, {"personalWorkspace", true}};
      Json planted = file.record;
      if (file.name == std::string("connection.json")) {
        planted["workspaceId"] = workspace(n);
      } else {
        test::write_file(dir / "connection.json", record.dump());
      }
      test::plant(dir / file.name, kind, planted, planted);
      // A connection.json that is no regular file leaves the directory unlisted; one that is
      // unreadable loses "personalWorkspace", so the workspace is synced.
      const bool listed = file.name != std::string("connection.json") || kind == test::Hostile::oversize ||
                          kind == test::Hostile::link;
      const bool synced = file.name == std::string("connection.json") && kind == test::Hostile::oversize;
      // An unreadable pairing.json, login.json or broker.json does not hold the daemon back; only
      // a link, being followed, lets the record decide. An oversize connection.json is thus
      // listed, synced and supervised, while a FIFO in its place gives no count, sync or daemon.
      const bool daemon = listed && (kind == test::Hostile::link ? file.linked_daemon : true);

      auto answer = test::answered_in_time(dir / file.name, [&] { return summary(); }, what);
      EXPECT_EQ(answer, (LocalSummary{listed ? 1u : 0u, 0, 0})) << what;
      EXPECT_EQ(has_child(dir), daemon) << what;
      EXPECT_EQ(syncs(dir), synced ? 1u : 0u) << what;
      test::end_children(processes());
      // The next case expects a count of at most one connection, so this one must not remain on
      // disk.
      fs::remove_all(dir);
    }
  }
}

TEST_F(Summary, PruningComparesPathsComponentByComponent) {
  fs::path kept = connect(workspace(1));
  fs::path lost = connect(workspace(2));
  fs::remove(lost / "connection.json");
  const std::string trailing = kept.string() + "/";
  std::string doubled = kept.string();
  // Doubles the slash before the last component: /a/b becomes /a//b, a different string for the
  // same path.
  doubled.insert(doubled.rfind('/'), "/");
  add_background(trailing);
  add_background(doubled);
  add_background(lost.string());
  // Shares the whole string of a kept path as its prefix but has another last component, so a
  // prefix comparison would wrongly keep it.
  add_background(kept.string() + "x");

  ASSERT_TRUE(summary());
  auto left = background();
  auto has = [&](const std::string& key) { return std::find(left.begin(), left.end(), key) != left.end(); };
  EXPECT_TRUE(has(trailing));
  EXPECT_TRUE(has(doubled));
  EXPECT_FALSE(has(lost.string())) << "a directory without its record is no connection";
  EXPECT_FALSE(has(kept.string() + "x"));
}

TEST_F(Summary, PoisonedLocksFailTheCall) {
  connect(workspace(1));
  test::poison(processes().background_dirs);
  auto background_down = summary();
  ASSERT_FALSE(background_down);
  EXPECT_EQ(background_down.error(), "Local background activity is unavailable");
  // The background set is still poisoned from above, so getting the setup text now shows that the
  // setup lock is taken first.
  test::poison(*state_->setup_lock);
  auto setup_down = summary();
  ASSERT_FALSE(setup_down);
  EXPECT_EQ(setup_down.error(), "Local setup is unavailable");
}

TEST_F(Summary, DirectoryOutsideUtf8IsNeverSynced) {
  platform_->data_dir = temp_.path() / "data\xff";
  fs::path dir = temp_.path() / "data\xff" / "local-execution" / test::kRootName / workspace(1);
  // Without "personalWorkspace" the connection would normally be synced, so an empty record of
  // syncs is due to the path alone.
  test::write_file(dir / "connection.json", Json{{"workspaceId", workspace(1)}}.dump());
  auto answer = summary();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->connections, 1u);
  // The runner cannot name such a directory to itself, so only the record of syncs tells.
  EXPECT_TRUE(processes().synced.lock()->empty());
}

}  // namespace
}  // namespace quarn::local_runner
