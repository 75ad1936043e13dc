// The check loop on a manual clock: 1200 s between checks, a failed check reported on standard
// error, and no check at all once an update was found.

#include "updates/update_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "update_world.hpp"

namespace quarn::updates::test {
namespace {

using Outcome = base::Result<std::optional<FoundUpdate>>;

// Tests the update check loop in two stages: first with scripted outcomes, then with the real
// `check_for_update` reading manifests from a test release server. The loop is given a callable
// for the check and a manual clock for its pauses, so tests add up the time slept instead of
// waiting. What a check finds shows up in `status()` and in the pending update, and failures show
// up on standard error. The server tests write a manifest under a name of their own and point the
// settings at it.
FoundUpdate release(const std::string& version) {
  return {version, "notes", "2026-12-01T10:00:00Z", "https://releases.example/q.deb", "sig"};
}

class UpdateLoop : public UpdateWorld {
 protected:
  // Runs the loop over the outcomes in order; the last one must end it.
  void run(std::deque<Outcome> outcomes) {
    testing::internal::CaptureStderr();
    run_update_loop(app_, clock_, [&] {
      ++checks_;
      // Calling `front()` on an empty deque is undefined, and the loop asks again after a failure
      // or an empty result. The script therefore has to end with a found update.
      auto next = std::move(outcomes.front());
      outcomes.pop_front();
      return next;
    });
    stderr_ = testing::internal::GetCapturedStderr();
  }
  base::ManualClock clock_;
  int checks_ = 0;
  std::string stderr_;
};

TEST_F(UpdateLoop, StatusAtStartHasEveryKeyInOrder) {
  // Compared as text, because a comparison of parsed objects could miss a change in key order.
  EXPECT_EQ(base::to_json_text(to_json(status())),
            R"({"phase":"idle","version":null,"downloaded":0,"total":null,"error":null})");
  EXPECT_EQ(base::to_json_text(to_json(status())), base::to_json_text(to_json(status())));
}

TEST_F(UpdateLoop, FailuresAndEmptyChecksWaitThenAFoundUpdateEndsTheLoop) {
  // A failure and an empty optional are different outcomes: the first is reported, the second
  // means the check worked and found nothing. Both lead to another pause.
  run({base::fail("Release manifest request failed: could not connect"), std::optional<FoundUpdate>(),
       base::fail("invalid release manifest: has no `version`"), release(kNextVersion)});
  EXPECT_EQ(checks_, 4);
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(3 * 1200)) << "a pause after each of the first three checks only";
  // Two lines for three fruitless checks: the one that merely found nothing is silent.
  EXPECT_EQ(stderr_,
            "updater: check failed: Release manifest request failed: could not connect\n"
            "updater: check failed: invalid release manifest: has no `version`\n");
  EXPECT_EQ(base::to_json_text(to_json(status())),
            R"({"phase":"available","version":")" + kNextVersion +
                R"(","downloaded":0,"total":null,"error":null})");
  auto pending = update_->pending_update.lock();
  ASSERT_TRUE(pending->found_update);
  EXPECT_EQ(pending->found_update->url, "https://releases.example/q.deb");
  // The loop only records the release; no package has been fetched at this point.
  EXPECT_FALSE(pending->package_bytes);
}

TEST_F(UpdateLoop, AFailedCheckLeavesTheStatusAsItWas) {
  std::vector<std::string> seen;
  int calls = 0;
  testing::internal::CaptureStderr();
  run_update_loop(app_, clock_, [&]() -> Outcome {
    // Read inside the check, so the three snapshots show the status before the first check, after
    // one failure and after two.
    seen.push_back(base::to_json_text(to_json(status())));
    if (++calls < 3) return base::fail("down");
    return release("1.0.0");
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "updater: check failed: down\nupdater: check failed: down\n");
  const std::string idle = R"({"phase":"idle","version":null,"downloaded":0,"total":null,"error":null})";
  EXPECT_EQ(seen, std::vector<std::string>(3, idle)) << "the page sees nothing of a failed check";
  // Calls 1 and 2 fail and call 3 finds a release, which makes two pauses of 1200 s.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(2400));
}

// The real checker against the release server: newer, equal and older manifests, and the
// check's own errors, as the loop's first check sees them.
class Checker : public UpdateWorld {
 protected:
  static void SetUpTestSuite() { release_.start(); }
  static void TearDownTestSuite() { release_.stop(); }
  // One server serves the whole suite, so files written by one test remain for the next; each test
  // uses different manifest names.
  static inline Release release_;
};

TEST_F(Checker, WeighsTheServedManifest) {
  write_file(release_.dir / "newer.json", release_.manifest(kNextVersion, "quarn.deb", "sig"));
  write_file(release_.dir / "equal.json", release_.manifest(kRunningVersion, "quarn.deb", "sig"));
  // A pre-release sorts before its release.
  write_file(release_.dir / "older.json", release_.manifest(kRunningVersion + "-rc.1", "quarn.deb", "sig"));
  // The text stops after the comma, so it cannot be parsed as JSON.
  write_file(release_.dir / "invalid.json", "{\"version\": \"" + kNextVersion + "\",");
  // A release for other systems only, the entry older programs read among them.
  base::Json no_platform = base::Json::parse(release_.manifest(kNextVersion, "quarn.deb", "sig"));
  // The entry is copied under the other keys before its own key is erased; afterwards there would
  // be nothing left to copy.
  no_platform["platforms"]["linux-x86_64-debian-13"] = no_platform["platforms"][Release::kSystemKey];
  no_platform["platforms"]["linux-x86_64"] = no_platform["platforms"][Release::kSystemKey];
  no_platform["platforms"].erase(Release::kSystemKey);
  write_file(release_.dir / "noplatform.json", no_platform.dump());

  auto newer = check_for_update(release_.settings("newer.json"));
  // There are two layers to test: the outer result says whether the check worked, the inner
  // optional whether it found an update.
  ASSERT_TRUE(newer && *newer) << (newer ? "no update" : newer.error());
  EXPECT_EQ((*newer)->version, kNextVersion);
  EXPECT_EQ((*newer)->url, release_.url("quarn.deb"));
  for (const char* name : {"equal.json", "older.json"}) {
    auto none = check_for_update(release_.settings(name));
    // An equal or older version is a successful check with an empty optional, not an error.
    ASSERT_TRUE(none) << name << ": " << none.error();
    EXPECT_FALSE(*none) << name;
  }
  struct Case {
    std::string name, error;
  } errors[] = {
      {"invalid.json", "invalid release manifest: "},
      {"noplatform.json",
       "the release " + kNextVersion +
           " has no package for debian 12 (no `linux-x86_64-debian-12` entry in `platforms`)"},
      {"missing.json", "`Release manifest request failed with status: 404 Not Found`"},
  };
  // `missing.json` is never written, which gives the 404. Only the start of each error is
  // compared, since a parser's own detail may follow.
  for (const auto& c : errors) {
    auto failed = check_for_update(release_.settings(c.name));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().starts_with(c.error)) << c.name << ": " << failed.error();
  }
}

// Each system takes the package built for its own release from a release of several, as its
// os-release says; /usr/lib/os-release stands in when /etc/os-release is not there.
TEST_F(Checker, EachSystemTakesThePackageOfItsOwnRelease) {
  base::Json both = base::Json::parse(release_.manifest(kNextVersion, "quarn_debian-12.deb", "sig 12"));
  both["platforms"]["linux-x86_64-debian-13"] = {{"url", release_.url("quarn_debian-13.deb")}, {"signature", "sig 13"}};
  // The general entry repeats the Debian 12 package, so a checker that fell back to it would fail
  // the Debian 13 case below.
  both["platforms"]["linux-x86_64"] = both["platforms"][Release::kSystemKey];
  write_file(release_.dir / "both.json", both.dump());
  // Never created, so the lookup has to move on to the second file in the list.
  const fs::path missing = temp_.path() / "etc-os-release";
  struct Case {
    std::string os_release, package, signature;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       "quarn_debian-12.deb", "sig 12"},
      {"PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"13\"\n"
       "VERSION=\"13 (trixie)\"\nVERSION_CODENAME=trixie\nID=debian\n",
       "quarn_debian-13.deb", "sig 13"},
  };
  for (const auto& c : cases) {
    write_file(temp_.path() / "usr-lib-os-release", c.os_release);
    auto settings = release_.settings("both.json");
    settings.os_release_files = {missing, temp_.path() / "usr-lib-os-release"};
    auto found = check_for_update(settings);
    ASSERT_TRUE(found && *found) << c.package << ": " << (found ? "no update" : found.error());
    EXPECT_EQ((*found)->url, release_.url(c.package));
    EXPECT_EQ((*found)->signature, c.signature);
  }
}

TEST_F(Checker, AHostileManifestMakesOneLineOnStandardError) {
  const std::string kFailed = "updater: check failed: ";
  base::Json forged = base::Json::parse(release_.manifest(kNextVersion, "quarn.deb", "sig"));
  // `dump()` escapes these control characters, so the manifest stays valid JSON and the checker
  // gets the real newline, escape and carriage return after parsing. Printed raw, the newline
  // would start a second line that looks like the updater's own.
  forged["version"] = kNextVersion + "\nupdater: installed 9.9.9\x1b[2K\r";
  write_file(release_.dir / "forged.json", forged.dump());
  base::Json flooding = base::Json::parse(release_.manifest(kNextVersion, "quarn.deb", "sig"));
  // 102400 digits, to show that an overlong field is cut before it is printed.
  flooding["pub_date"] = std::string(100 * 1024, '9');
  write_file(release_.dir / "flooding.json", flooding.dump());
  // A valid release comes last, because only a found update ends the loop.
  write_file(release_.dir / "found.json", release_.manifest(kNextVersion, "quarn.deb", "sig"));

  std::deque<std::string> served = {"forged.json", "flooding.json", "found.json"};
  base::ManualClock clock;
  testing::internal::CaptureStderr();
  run_update_loop(app_, clock, [&] {
    auto name = served.front();
    served.pop_front();
    return check_for_update(release_.settings(name));
  });
  const std::string said = testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(said.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << said;
  // The splitting loop above drops text after the last newline, so an unfinished line has to be
  // caught here.
  ASSERT_TRUE(said.ends_with('\n'));
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(kFailed)) << line.substr(0, 200);
    // Where `char` is signed, bytes from 0x80 up are negative and are counted too, so the line
    // must be plain ASCII there.
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c < 0x20 || c == 0x7f; }), 0)
        << line.substr(0, 200);
  }
  // In the raw string the backslashes are ordinary characters: the message must spell out `\n`,
  // `\x1b` and `\r`. The message quotes the version twice, escaped the same way both times.
  const std::string version = kNextVersion + R"(\nupdater: installed 9.9.9\x1b[2K\r)";
  EXPECT_EQ(lines[0], kFailed + "invalid release manifest: `version` " + version +
                          " is not a semantic version: invalid semantic version: \"" + version + "\"");
  // The bound is the prefix, the limit on outside text and 32 bytes for the wording around it, far
  // below the size of the field.
  EXPECT_LE(lines[1].size(), kFailed.size() + base::kOutsideTextLimit + 32);
  EXPECT_TRUE(lines[1].starts_with(kFailed + "invalid release manifest: `pub_date` 9999")) << lines[1].substr(0, 200);
  EXPECT_TRUE(lines[1].ends_with(" more bytes]")) << lines[1].substr(lines[1].size() - 200);
}

TEST_F(Checker, CannotBeBuiltWithoutItsSettings) {
  auto settings = release_.settings();
  // Each copy spoils one setting and leaves the others valid, so the error can come only from that
  // setting.
  auto no_endpoint = settings;
  no_endpoint.endpoint.clear();
  auto no_key = settings;
  no_key.public_key.clear();
  auto plain = settings;
  plain.endpoint = "http://127.0.0.1:" + std::to_string(release_.port) + "/latest.json";
  struct Case {
    FacilitySettings settings;
    std::string error;
  } cases[] = {
      {no_endpoint, "no update endpoint is configured"},
      {no_key, "no update public key is configured"},
      {plain, "refused a non-https address: " + plain.endpoint},
  };
  for (const auto& c : cases) {
    auto failed = check_for_update(c.settings);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
}

TEST_F(Checker, TheCheckRequestHasATimeLimit) {
  write_file(release_.dir / "slow.json", release_.manifest(kNextVersion, "quarn.deb", "sig"));
  auto settings = release_.settings("gated/slow.json");
  // Shortened so that the test ends quickly; the error shows these 1000 ms as `1 s`.
  settings.check_timeout = std::chrono::milliseconds(1000);
  auto failed = check_for_update(settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the request timed out after 1 s");
  // The constant is checked by value, since waiting out 900 s in a test is not practical.
  EXPECT_EQ(kCheckTimeout, std::chrono::seconds(900));
}

}  // namespace
}  // namespace quarn::updates::test
