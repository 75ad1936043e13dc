/*
 * Tests how a workspace is mapped to a directory on disk and how small JSON files in such a
 * directory are read as state. The base URL from the environment becomes an origin key, which
 * names a root under the platform's data directory; below it lie directories with UUID names, each
 * with a connection.json once configured. DirsTest builds such trees in a temporary directory and
 * runs the lookups through a shell::App on a fake platform. The later tests need no app: they pass
 * a directory and a manual clock, so age limits can be checked to the millisecond.
 */
#include "local_runner/dirs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "base/url.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using test::FakePlatform;
using test::FakeWindow;
using test::ManualClock;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr char kBase[] = "https://app.example.test";
// The origin key of kBase: the colon and both slashes each become an underscore, while the dots
// stay.
constexpr char kRootName[] = "https___app.example.test";
constexpr char kWs[] = "0a1b2c3d-0000-4000-8000-00000000000a";

// A WorkspaceId comes from authorize, which wants a window, so a fake main window on the base
// URL's desktop page is passed. The letter case of text is kept, which the tests on exact
// comparison rely on.
WorkspaceId workspace(std::string_view text) {
  FakeWindow main("main", std::string(kBase) + "/desktop");
  auto id = authorize(main, text);
  if (!id) ADD_FAILURE() << "authorize: " << id.error();
  return *id;
}

class DirsTest : public ::testing::Test {
 protected:
  // Members are built in order of declaration, so platform_ must stay declared before app_, which
  // takes it. The paths set in the body still count, because app_ shares the platform object and
  // the lookups read it when called.
  DirsTest() : env_("QUARN_DESKTOP_URL", kBase), platform_(std::make_shared<FakePlatform>()), app_(platform_) {
    platform_->data_dir = temp_.path() / "data";
    platform_->resources = temp_.path() / "resources";
  }
  // Spelled out by hand, so that connection_root is checked against a path it did not compute
  // itself.
  fs::path root() const { return temp_.path() / "data" / "local-execution" / kRootName; }
  // A connection directory as the runner leaves it.
  fs::path connect(const std::string& name, const std::string& record) {
    fs::path dir = root() / name;
    write_file(dir / "connection.json", record);
    return dir;
  }
  // projects is raw JSON, so a test can give it the wrong type; if it is empty, the member is left
  // out of the record.
  static std::string record(std::string_view ws, std::string_view projects = "") {
    std::string text = "{\"workspaceId\":\"" + std::string(ws) + "\"";
    if (!projects.empty()) text += ",\"projects\":" + std::string(projects);
    return text + "}";
  }

  TempDir temp_;
  ScopedEnv env_;
  std::shared_ptr<FakePlatform> platform_;
  shell::App app_;
};

TEST(OriginKey, FollowsTheOriginNotTheRestOfTheUrl) {
  struct Case {
    const char* base;
    const char* key;
  } cases[] = {
      {"https://app.example.test", "https___app.example.test"},
      {"https://app.example.test/some/path?q=1#f", "https___app.example.test"},
      {"https://app.example.test:443", "https___app.example.test"},
      {"https://app.example.test:8443", "https___app.example.test_8443"},
      {"http://localhost:3000/app", "http___localhost_3000"},
      {"http://[::1]:8080", "http______1__8080"},
      {"HTTPS://App.Example.TEST", "https___app.example.test"},
      {"https://b\xc3\xbc" "cher.example", "https___xn--bcher-kva.example"},
      {"custom-scheme://host/x", "null"},
      {"file:///tmp/x", "null"},
  };
  for (const Case& c : cases) {
    auto key = origin_key(c.base);
    ASSERT_TRUE(key) << c.base << ": " << key.error();
    EXPECT_EQ(*key, c.key) << c.base;
  }
  EXPECT_FALSE(origin_key("not a url"));
}

TEST_F(DirsTest, RootIsUnderLocalExecutionAndUnparsableBaseFails) {
  auto found = connection_root(app_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, root());
  // Working out the root must not create it.
  EXPECT_FALSE(fs::exists(*found));

  // app_ is already built at this point, so the test also needs the variable to be read at the
  // time of the call.
  ScopedEnv broken("QUARN_DESKTOP_URL", "::not a url");
  auto failed = connection_root(app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), base::Url::parse("::not a url").error());
  EXPECT_FALSE(connection_directories(app_));
}

TEST_F(DirsTest, PlatformWithoutDataDirFails) {
  platform_->data_dir.reset();
  auto failed = connection_root(app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no local data directory");
}

TEST_F(DirsTest, ListsOnlyRealConnectionDirectories) {
  // A root that does not exist yet means no connections and is not an error.
  EXPECT_EQ(connection_directories(app_).value(), std::vector<fs::path>{});

  // This name and the next differ only in letter case, so the test needs a case-sensitive file
  // system.
  fs::path upper = connect("0A1B2C3D-0000-4000-8000-00000000000A", record(kWs));
  fs::path lower = connect(kWs, record(kWs));
  connect("0a1b2c3d-0000-4000-8000-00000000000", record(kWs));     // 35
  connect("0a1b2c3d-0000-4000-8000-00000000000aa", record(kWs));   // 37
  connect("0a1b2c3d_0000-4000-8000-00000000000a", record(kWs));    // "_" for "-"
  connect("0a1b2c3g-0000-4000-8000-00000000000a", record(kWs));    // not hex
  connect("0a1b2c3\xc3\xa4-0000-4000-8000-0000000000a", record(kWs));  // 36 characters, 37 bytes
  write_file(root() / "1a1b2c3d-0000-4000-8000-00000000000a", "a file");
  fs::create_directories(root() / "2a1b2c3d-0000-4000-8000-00000000000a");  // not configured yet
  // A link is left out even though the directory it points to would qualify.
  fs::create_symlink(lower, root() / "3a1b2c3d-0000-4000-8000-00000000000a");
  // connection.json may itself be a link to a regular file, but not a directory.
  fs::path linked = root() / "4a1b2c3d-0000-4000-8000-00000000000a";
  fs::create_directories(linked);
  fs::create_symlink(lower / "connection.json", linked / "connection.json");
  fs::create_directories(root() / "5a1b2c3d-0000-4000-8000-00000000000a" / "connection.json");

  auto listed = connection_directories(app_);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<fs::path> got = *listed;
  // The order of the listing is not what is tested here, so both sides are sorted.
  std::sort(got.begin(), got.end());
  std::vector<fs::path> want = {upper, lower, linked};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(DirsTest, UnlistableRootFails) {
  // Unlike a missing root, a file in its place is an error, passed on with the system's text.
  write_file(root(), "not a directory");
  auto listed = connection_directories(app_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(DirsTest, FindTakesTheFirstNameInByteOrderAndComparesExactly) {
  // Byte order puts digits before upper-case before lower-case letters.
  connect("bbbbbbbb-0000-4000-8000-000000000000", record(kWs));
  fs::path a_upper = connect("BBBBBBBB-0000-4000-8000-000000000000", record(kWs));
  // This name sorts first, but its record holds the upper-case id, so the search for kWs passes
  // over it. Of the other two, B (0x42) comes before b (0x62), although the lower-case directory
  // was made first.
  fs::path digits = connect("11111111-0000-4000-8000-000000000000", record("0A1B2C3D-0000-4000-8000-00000000000A"));
  for (int i = 0; i < 3; ++i) {
    auto found = find_connection_directory(app_, workspace(kWs), std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::optional<fs::path>(a_upper));
  }
  auto upper = find_connection_directory(app_, workspace("0A1B2C3D-0000-4000-8000-00000000000A"), std::nullopt);
  EXPECT_EQ(upper.value(), std::optional<fs::path>(digits));
  auto none = find_connection_directory(app_, workspace("ffffffff-0000-4000-8000-000000000000"), std::nullopt);
  // No match is a success that holds nullopt; an error is kept for a lookup that fails.
  EXPECT_EQ(none.value(), std::nullopt);
}

// A match needs an array of objects with an environmentId string equal to env-1, letter case
// included. An object or a bare string in place of the array gives no match, but no error either.
TEST_F(DirsTest, EnvironmentMustBeAProjectOfTheRecord) {
  struct Case {
    const char* projects;
    bool matches;
  } cases[] = {
      {R"([{"environmentId":"env-1"}])", true},
      {R"([{"environmentId":"env-0"},{"environmentId":"env-1"}])", true},
      {R"([{"environmentId":"ENV-1"}])", false},
      {R"([])", false},
      {R"({"environmentId":"env-1"})", false},
      {R"([{"environmentId":1}])", false},
      {R"("env-1")", false},
  };
  for (const Case& c : cases) {
    // Clears the record of the previous case, which would otherwise still lie under the same name.
    fs::remove_all(root());
    connect(kWs, record(kWs, c.projects));
    auto found = find_connection_directory(app_, workspace(kWs), "env-1");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->has_value(), c.matches) << c.projects;
    // The same lookup one level up: here a missing match becomes an error with a text for the
    // user.
    auto project = project_directory(app_, workspace(kWs), "env-1");
    if (c.matches) {
      EXPECT_EQ(project.value(), root() / kWs);
    } else {
      ASSERT_FALSE(project) << c.projects;
      EXPECT_EQ(project.error(), "This project is not connected on this computer");
    }
  }
  // No record at all: nothing is created on the environment road.
  fs::remove_all(temp_.path() / "data");
  EXPECT_FALSE(project_directory(app_, workspace(kWs), "env-1"));
  EXPECT_FALSE(fs::exists(temp_.path() / "data"));
}

TEST_F(DirsTest, UnreadableRecordsDoNotMatch) {
  // Both bad records sort before the good one, so the search has to step over them and not stop or
  // fail.
  connect("00000000-0000-4000-8000-000000000000", "{not json");
  connect("00000000-0000-4000-8000-000000000001", R"({"workspaceId":7})");
  fs::path good = connect("00000000-0000-4000-8000-000000000002", record(kWs));
  EXPECT_EQ(find_connection_directory(app_, workspace(kWs), std::nullopt).value(), std::optional<fs::path>(good));
}

TEST_F(DirsTest, RecordNestedTooDeeplyDoesNotMatch) {
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  // The workspaceId would match, but the 300000 nested arrays make the whole record count as
  // unreadable, without an error.
  connect(kWs, R"({"deep":)" + deep + R"(,"workspaceId":")" + kWs + R"("})");
  EXPECT_EQ(find_connection_directory(app_, workspace(kWs), std::nullopt).value(), std::nullopt);
}

TEST_F(DirsTest, DirectoryCreatesOnceAsPrivateAndFindsAfterwards) {
  ::mode_t old_mask = ::umask(022);
  // The mask is fixed at 022 so that the root's mode is known, and it is put back before an ASSERT
  // can leave the test.
  auto made = directory(app_, workspace("ABCDEF01-0000-4000-8000-00000000000a"));
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, root() / "ABCDEF01-0000-4000-8000-00000000000a");
  // The workspace's directory is open to its owner alone (0700), while the root follows the mask:
  // 0777 without 022 gives 0755.
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root()).permissions(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  // Not yet a connection directory, so the next call takes the creation road again.
  fs::permissions(*made, fs::perms::owner_all | fs::perms::group_read);
  // The mode was widened to 0740 just before; the call sets an existing directory back to 0700.
  EXPECT_EQ(directory(app_, workspace("ABCDEF01-0000-4000-8000-00000000000a")).value(), *made);
  EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
  // Without a connection.json the new directory is not listed.
  EXPECT_TRUE(connection_directories(app_).value().empty());

  // Once configured under another name, the record wins over the name.
  fs::path configured = connect("00000000-0000-4000-8000-000000000000", record("ABCDEF01-0000-4000-8000-00000000000a"));
  EXPECT_EQ(project_directory(app_, workspace("ABCDEF01-0000-4000-8000-00000000000a"), std::nullopt).value(), configured);
}

TEST_F(DirsTest, DirectoryCreationFailureIsTheOsText) {
  // A file where the workspace's directory belongs (the suite runs as root, so modes prove nothing).
  write_file(root() / kWs, "in the way");
  // The name is taken by a regular file, and the error expected is that it is no directory, not
  // that it exists.
  auto made = directory(app_, workspace(kWs));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST_F(DirsTest, RuntimeDirectoryNeedsBothRegularFiles) {
  fs::path runtime = temp_.path() / "resources" / "local-runner";
  auto missing = runtime_directory(app_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The local runner is not included in this desktop build");

  write_file(runtime / "node", "");
  EXPECT_FALSE(runtime_directory(app_));
  // A directory called main.js does not count as the file, so the result is the same as with
  // main.js missing.
  fs::create_directories(runtime / "main.js");
  EXPECT_EQ(runtime_directory(app_).error(), "The local runner is not included in this desktop build");
  fs::remove(runtime / "main.js");
  write_file(temp_.path() / "elsewhere.js", "");
  // A link to a regular file is accepted here, unlike a link in place of a connection directory.
  fs::create_symlink(temp_.path() / "elsewhere.js", runtime / "main.js");
  EXPECT_EQ(runtime_directory(app_).value(), runtime);

  platform_->resources.reset();
  EXPECT_EQ(runtime_directory(app_).error(), "no resource directory");
}

TEST_F(DirsTest, RuntimeAndRecordsDoNotNeedAParsableBase) {
  write_file(temp_.path() / "resources" / "local-runner" / "node", "");
  write_file(temp_.path() / "resources" / "local-runner" / "main.js", "");
  fs::path dir = temp_.path() / "conn";
  write_file(dir / "disconnected.json", "");
  // connection_root fails with this value, so success below shows that neither call depends on the
  // root.
  ScopedEnv broken("QUARN_DESKTOP_URL", "::not a url");
  EXPECT_TRUE(runtime_directory(app_));
  ManualClock clock;
  EXPECT_TRUE(connection_setup_pending(dir, clock));
}

TEST(SetupPending, ReadsDisconnectionAndPairing) {
  TempDir temp;
  ManualClock clock;
  const std::uint64_t now = epoch_millis(clock);
  // The limit is 120000 ms: an age of 119999 is still pending, 120000 no longer. A createdAt ahead
  // of the clock counts as recent, so the unsigned subtraction must not be allowed to wrap.
  const std::string minus_119999 = std::to_string(now - 119'999);
  const std::string minus_120000 = std::to_string(now - 120'000);
  const std::string future = std::to_string(now + 5'000);
  struct Case {
    // With nullopt no pairing.json is written. An enrollmentCode settles the matter by being
    // present, even as null or beside a very old createdAt. Without it, createdAt must be a
    // non-negative integer, so a fraction, -1 and a quoted number are not pending.
    std::optional<std::string> pairing;
    bool pending;
  } cases[] = {
      {std::nullopt, false},
      {R"({"enrollmentCode":null})", true},
      {R"({"enrollmentCode":"x","createdAt":1})", true},
      {"{\"createdAt\":" + minus_119999 + "}", true},
      {"{\"createdAt\":" + minus_120000 + "}", false},
      {"{\"createdAt\":" + future + "}", true},
      {"{\"createdAt\":" + minus_119999 + ".5}", false},
      {"{\"createdAt\":-1}", false},
      {"{\"createdAt\":\"" + minus_119999 + "\"}", false},
      {"[{\"enrollmentCode\":1}]", false},
      {"{\"enrollmentCode\":", false},
      {"{}", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    fs::path dir = temp.path() / std::to_string(i++);
    fs::create_directories(dir);
    if (c.pairing) write_file(dir / "pairing.json", *c.pairing);
    EXPECT_EQ(connection_setup_pending(dir, clock), c.pending) << c.pairing.value_or("(none)");
  }

  // The marker counts by being there as a regular file, so empty content is enough, while a
  // directory of that name is not.
  fs::path empty_marker = temp.path() / "disconnected";
  write_file(empty_marker / "disconnected.json", "");
  EXPECT_TRUE(connection_setup_pending(empty_marker, clock));
  fs::path marker_dir = temp.path() / "marker-is-a-directory";
  fs::create_directories(marker_dir / "disconnected.json");
  EXPECT_FALSE(connection_setup_pending(marker_dir, clock));
}

TEST(LoginOpening, CountsSixtySecondsUntilFinished) {
  TempDir temp;
  ManualClock clock;
  const std::uint64_t now = epoch_millis(clock);
  struct Case {
    // The limit is 60000 ms, so 59999 is still opening. Only the exact word finished ends it
    // early: FINISHED or a missing state still counts as opening if the time is recent. Without a
    // time the answer is false, and a time ahead of the clock counts as recent.
    std::string login;
    bool opening;
  } cases[] = {
      {"{\"state\":\"opening\",\"at\":" + std::to_string(now - 59'999) + "}", true},
      {"{\"state\":\"opening\",\"at\":" + std::to_string(now - 60'000) + "}", false},
      {"{\"at\":" + std::to_string(now) + "}", true},
      {"{\"state\":\"finished\",\"at\":" + std::to_string(now) + "}", false},
      {"{\"state\":\"FINISHED\",\"at\":" + std::to_string(now) + "}", true},
      {"{\"state\":\"opening\"}", false},
      {"{\"state\":\"opening\",\"at\":" + std::to_string(now + 100'000) + "}", true},
      {"not json", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    fs::path dir = temp.path() / std::to_string(i++);
    write_file(dir / "login.json", c.login);
    EXPECT_EQ(login_opening(dir, clock), c.opening) << c.login;
  }
  EXPECT_FALSE(login_opening(temp.path() / "none", clock));
}

TEST(EpochMillis, TruncatesAndClampsBeforeTheEpoch) {
  ManualClock clock;
  // 1234567999 microseconds are 1234567.999 ms; the fraction is dropped and not rounded up.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::microseconds(1'234'567'999)));
  EXPECT_EQ(epoch_millis(clock), 1'234'567u);
  // The result is unsigned, so a time before the epoch has to become 0 and not wrap to a huge
  // number.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(epoch_millis(clock), 0u);
}

}  // namespace
}  // namespace quarn::local_runner
