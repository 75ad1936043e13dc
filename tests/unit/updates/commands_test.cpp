// desktop_update_download and desktop_update_install end to end below the page: a real
// download from the loopback release server, the real signature check, the fake installers,
// the real restart gate with the fake runner to stop.

#include "updates/commands.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "update_world.hpp"

namespace quarn::updates::test {
namespace {

// Drives the two update commands through one record: offer() plants a found release in it, a
// command returns its first status at once, and the tests poll status() for the phase that
// follows. A download goes from available to downloading and on to ready, or back to available
// with an error; an install goes from ready to installing, and back to ready when it fails. The
// release server and the good signature are made once for the suite, so tests that need altered
// bytes serve them under names of their own.
std::string text(const UpdateStatus& status) { return base::to_json_text(to_json(status)); }

class UpdateCommands : public UpdateWorld {
 protected:
  static void SetUpTestSuite() {
    // The signature covers release_.package as it stands here, so that string must not change
    // afterwards: tests copy it before they flip a bit.
    release_.start();
    good_ = release_.sign(release_.package);
  }
  static void TearDownTestSuite() { release_.stop(); }

  // temp_ comes from the base class, so it is built before tmp_ and outlives it. Setting TMPDIR
  // creates nothing, hence the folder is made here.
  UpdateCommands() : tmp_("TMPDIR", (temp_.path() / "tmp").c_str()) { fs::create_directories(temp_.path() / "tmp"); }

  void SetUp() override {
    use_fake_runner();
    configure_facility(release_.settings());
  }
  void TearDown() override {
    // Drained first, so that background work of the test is over before the base class takes its
    // world down.
    base::Runtime::global().drain();
    UpdateWorld::TearDown();
  }

  // The record as the check loop leaves it after finding a release of path signed so.
  void offer(const std::string& path, const std::string& signature) {
    // The lock is held until the function returns, so a reader who takes it sees the whole offer
    // or none of it. The fresh PendingUpdate drops the package, counts and error of an earlier
    // offer, which the table of failures below relies on.
    auto pending = update_->pending_update.lock();
    *pending = PendingUpdate{};
    pending->found_update = FoundUpdate{kNextVersion, "notes", "2026-12-01T10:00:00Z", release_.url(path), signature};
    pending->update_status.version = kNextVersion;
    pending->update_status.phase = Phase::Available;
  }
  // A package served under name: the release's own bytes unless told otherwise.
  static std::string serve(const std::string& name, const std::string& bytes = release_.package) {
    // The name is returned so that a call can follow a server path: "gated/" +
    // serve("progress.deb") writes progress.deb and gives gated/progress.deb.
    write_file(release_.dir / name, bytes);
    return name;
  }
  bool settles_in(Phase phase) {
    // A phase that comes and goes between two polls is missed, so this suits only phases in which
    // the update comes to rest.
    return eventually([&] { return status().phase == phase; });
  }
  void download_to_ready(const std::string& path) {
    offer(path, good_);
    auto started = desktop_update_download(app_);
    // ASSERT_ leaves only this helper, not the test that called it, which goes on after a failure
    // here.
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(settles_in(Phase::Ready)) << text(status());
  }

  static inline Release release_;
  static inline std::string good_;
  ScopedEnv tmp_;
};

TEST_F(UpdateCommands, BothRefuseBeforeAnUpdateWasFound) {
  auto download = desktop_update_download(app_);
  // Install has a text of its own for a missing package, but here the missing release is reported
  // first.
  auto install = desktop_update_install(app_);
  ASSERT_FALSE(download);
  ASSERT_FALSE(install);
  EXPECT_EQ(download.error(), "No update is available");
  EXPECT_EQ(install.error(), "No update is available");
  EXPECT_EQ(status().phase, Phase::Idle);
}

TEST_F(UpdateCommands, DownloadShowsItsProgressThenHoldsTheVerifiedPackage) {
  offer("gated/" + serve("progress.deb"), good_);
  auto started = desktop_update_download(app_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(text(*started),
            R"({"phase":"downloading","version":")" + kNextVersion + R"(","downloaded":0,"total":null,"error":null})");

  const std::uint64_t size = release_.package.size();
  // The exact count can be polled for because the gated path stops halfway, until a .go file
  // appears beside the package. An ungated download could pass size / 2 between two polls.
  ASSERT_TRUE(eventually([&] { return status().downloaded == size / 2; })) << text(status());
  auto midway = status();
  EXPECT_EQ(midway.phase, Phase::Downloading);
  EXPECT_EQ(midway.total, size);
  // Nothing may start twice while the download runs.
  EXPECT_EQ(desktop_update_download(app_).error(), "The update is not ready for this action");
  EXPECT_EQ(desktop_update_install(app_).error(), "Download the update first");

  write_file(release_.dir / "progress.deb.go", "");
  ASSERT_TRUE(settles_in(Phase::Ready)) << text(status());
  EXPECT_EQ(text(status()), R"({"phase":"ready","version":")" + kNextVersion + R"(","downloaded":)" +
                                std::to_string(size) + R"(,"total":)" + std::to_string(size) + R"(,"error":null})");
  EXPECT_EQ(update_->pending_update.lock()->package_bytes, bytes_of(release_.package));
  EXPECT_EQ(desktop_update_download(app_).error(), "The update is not ready for this action");
}

TEST_F(UpdateCommands, DownloadWithoutAnnouncedSizeKeepsTotalNull) {
  offer("nolength/" + serve("nolength.deb"), good_);
  ASSERT_TRUE(desktop_update_download(app_));
  std::vector<std::optional<std::uint64_t>> totals;
  ASSERT_TRUE(eventually([&] {
    auto now = status();
    // Each polled total is kept, not just the last, so one that showed up midway would fail the
    // test too.
    totals.push_back(now.total);
    return now.phase == Phase::Ready;
  }));
  for (auto total : totals) EXPECT_EQ(total, std::nullopt);
  // The count comes from the bytes received, so it is complete even though no total was known.
  EXPECT_EQ(status().downloaded, release_.package.size());
}

TEST_F(UpdateCommands, FailedDownloadsGoBackToAvailableWithTheirText) {
  std::string tampered = release_.package;
  // One flipped bit leaves the length as it was, so the size cannot give the change away; the
  // signature has to.
  tampered[tampered.size() / 2] ^= 1;
  serve("tampered.deb", tampered);
  serve("longer.deb");
  std::string legacy = release_.sign(release_.package, "a", true);
  std::string by_other_key = release_.sign(release_.package, "b");
  std::string edited_comment = good_;
  // Both texts are 13 characters long, so the signature keeps its layout and differs from the good
  // one only in the comment's letters.
  edited_comment.replace(edited_comment.find("quarn release"), 13, "quarn RELEASE");
  // Genuine, signed packages that are not the release the manifest announces: the running
  // version's, older, and another package's.
  std::string older = build_package(release_.keys, kPackageName, kRunningVersion, 2000);
  std::string other = build_package(release_.keys, "quarn-other", kNextVersion, 2000);
  serve("older.deb", older);
  serve("other.deb", other);

  // The last two rows are signed over the very bytes they serve, so their signatures hold and the
  // refusal comes from the package's own name or version. The stall row never gets its .go file,
  // so its transfer stays halfway until the time limit ends it.
  struct Case {
    std::string name, path, signature, error;  // error: the whole text, or a prefix ending in "*"
  } cases[] = {
      {"404", "status/404", good_, "`Download request failed with status: 404 Not Found`"},
      {"redirect to http", "redirect?to=http://127.0.0.1:1/quarn.deb", good_,
       "refused a redirect to a non-https address: http://127.0.0.1:1/quarn.deb"},
      {"stall", "gated/" + serve("stall.deb"), good_, "the transfer stalled: nothing arrived for 1 s"},
      {"tampered package", "tampered.deb", good_, "*"},
      {"another key", "quarn.deb", by_other_key, "*"},
      {"legacy signature", "quarn.deb", legacy, "*"},
      {"edited trusted comment", "quarn.deb", edited_comment, "*"},
      {"garbled signature", "quarn.deb", "untrusted comment: x\nnot base64 at all\n", "*"},
      {"longer than announced", "longer/longer.deb", good_, "*"},
      {"an older release under the newer version", "older.deb", release_.sign(older),
       "the update package is version " + kRunningVersion + ", not the announced " + kNextVersion},
      {"another package", "other.deb", release_.sign(other), "the update package is quarn-other, not " + kPackageName},
  };
  for (const auto& c : cases) {
    offer(c.path, c.signature);
    ASSERT_TRUE(desktop_update_download(app_)) << c.name;
    // The command has set the phase to downloading before it returns, so the available seen here
    // is the end of this try and not what offer() wrote.
    ASSERT_TRUE(settles_in(Phase::Available)) << c.name << ": " << text(status());
    auto after = status();
    ASSERT_TRUE(after.error) << c.name;
    // Only a bare "*" is matched loosely, by any text that is not empty; other values are compared
    // whole.
    if (c.error == "*") {
      EXPECT_FALSE(after.error->empty()) << c.name;
    } else {
      EXPECT_EQ(*after.error, c.error) << c.name;
    }
    EXPECT_FALSE(update_->pending_update.lock()->package_bytes) << c.name << ": an unverified package is held";
  }
}

TEST_F(UpdateCommands, AFailedDownloadKeepsItsCountsAndARetryStartsFromZero) {
  offer("tampered-again.deb", good_);
  std::string tampered = release_.package;
  tampered[0] ^= 1;
  serve("tampered-again.deb", tampered);
  ASSERT_TRUE(desktop_update_download(app_));
  ASSERT_TRUE(settles_in(Phase::Available));
  // The transfer itself was complete and the check failed after it, so both counts stay at the
  // full size.
  EXPECT_EQ(status().downloaded, release_.package.size());
  EXPECT_EQ(status().total, release_.package.size());

  // Good bytes under the same name, without a new offer(): the retry has to start from the record
  // with the old counts and error.
  serve("tampered-again.deb");
  auto retry = desktop_update_download(app_);
  ASSERT_TRUE(retry);
  EXPECT_EQ(text(*retry),
            R"({"phase":"downloading","version":")" + kNextVersion + R"(","downloaded":0,"total":null,"error":null})");
  ASSERT_TRUE(settles_in(Phase::Ready)) << text(status());
  EXPECT_EQ(status().downloaded, release_.package.size()) << "counted afresh, not added to the failed try";
}

TEST_F(UpdateCommands, InstallStopsLocalExecutionInstallsTheVerifiedBytesAndRestarts) {
  auto dir = connect(base::Json::object());
  download_to_ready("quarn.deb");
  auto started = desktop_update_install(app_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(text(*started), R"({"phase":"installing","version":")" + kNextVersion + R"(","downloaded":)" +
                                std::to_string(release_.package.size()) + R"(,"total":)" +
                                std::to_string(release_.package.size()) + R"(,"error":null})");
  ASSERT_TRUE(eventually([&] { return platform_->restart_count() == 1; })) << text(status());
  EXPECT_EQ(local_runner::test::runner_runs(dir, "halt").size(), 1u);
  auto calls = installer_calls();
  // One install logs two calls, pkexec and then the apt-get it runs.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "pkexec");
  EXPECT_EQ(calls[1][0], "apt-get");
  EXPECT_EQ(read_file(install_log() / "package-0.deb"), release_.package);
  EXPECT_EQ(gate(), std::make_tuple(true, 1u, true, true)) << "the exit the restart causes must pass";
  // The fake platform only counts the restart, so the phase stays where a real one would have
  // ended the process.
  EXPECT_EQ(status().phase, Phase::Installing);
}

TEST_F(UpdateCommands, FailedInstallHoldsTheSamePackageAgainAndOpensTheGate) {
  auto dir = connect(base::Json::object());
  download_to_ready("quarn.deb");
  // A move hands the buffer on, so the same address after the failure shows that no copy was made.
  // The pointer is only compared, never read through, since the buffer may change owners
  // meanwhile.
  const std::uint8_t* buffer = update_->pending_update.lock()->package_bytes->data();
  // Stays set to the end of the test, so the second try fails as well.
  ScopedEnv fail("FAKE_APT_FAIL", "E: archive is broken");

  ASSERT_TRUE(desktop_update_install(app_));
  EXPECT_EQ(desktop_update_install(app_).error(), "Download the update first") << "while installing";
  ASSERT_TRUE(settles_in(Phase::Ready)) << text(status());
  EXPECT_EQ(status().error,
            "the package installer failed (exit status: 100): apt-get did not install the update: "
            "E: archive is broken");
  EXPECT_EQ(gate(), std::make_tuple(false, 0u, false, false));
  EXPECT_EQ(platform_->restart_count(), 0);
  {
    // The braces release the lock before the next install, which needs the same record.
    auto pending = update_->pending_update.lock();
    ASSERT_TRUE(pending->package_bytes);
    EXPECT_EQ(pending->package_bytes->data(), buffer) << "the package was copied, not moved";
  }

  // A second try runs the stop again.
  ASSERT_TRUE(desktop_update_install(app_));
  EXPECT_EQ(status().error, std::nullopt);
  // Four calls are two tries of two. The count is needed beside the phase, as it shows that the
  // second try reached the installer.
  ASSERT_TRUE(eventually([&] { return installer_calls().size() == 4 && status().phase == Phase::Ready; }));
  EXPECT_EQ(local_runner::test::runner_runs(dir, "halt").size(), 2u);
  EXPECT_EQ(gate(), std::make_tuple(false, 0u, false, false));
}

TEST_F(UpdateCommands, InstallDuringAQuitIsRefusedAndLeavesTheQuitAlone) {
  download_to_ready("quarn.deb");
  // Set by hand to look like a quit under way with one stop attempt made.
  tray_->quit_requested = true;
  tray_->stop_attempts = 1;
  auto started = desktop_update_install(app_);
  // The command itself succeeds: the refusal comes later, through the status, and the package
  // stays held for another try.
  ASSERT_TRUE(started);
  EXPECT_EQ(started->phase, Phase::Installing);
  ASSERT_TRUE(settles_in(Phase::Ready)) << text(status());
  EXPECT_EQ(status().error, "Quarn is already shutting down");
  EXPECT_TRUE(update_->pending_update.lock()->package_bytes);
  EXPECT_TRUE(installer_calls().empty());
  // The first two values are those set above; a rollback as after a failed install would have
  // cleared them and undone the quit.
  EXPECT_EQ(gate(), std::make_tuple(true, 1u, false, false));
}

TEST_F(UpdateCommands, InstallWhoseStopFailsReportsTheStop) {
  connect({{"halt", {{"exitCode", 1}, {"stderr", "runner is busy\n"}}}});
  download_to_ready("quarn.deb");
  ASSERT_TRUE(desktop_update_install(app_));
  ASSERT_TRUE(settles_in(Phase::Ready)) << text(status());
  ASSERT_TRUE(status().error);
  // Searched for, not compared whole, as the runner's words are only part of the message.
  EXPECT_NE(status().error->find("runner is busy"), std::string::npos) << *status().error;
  // The stop comes before the installer, so a failed stop means that nothing was started.
  EXPECT_TRUE(installer_calls().empty());
  EXPECT_EQ(gate(), std::make_tuple(false, 0u, false, false));
}

}  // namespace
}  // namespace quarn::updates::test
