// The install: the package and its signature written to a fresh private folder, handed through
// pkexec to the install helper, which checks its own copy (signature, control fields) and gives
// only that copy to apt-get. The installers are the fakes of tests/fixtures/bin (the real ones
// are in system_install_test.cpp); the packages are built with dpkg-deb and signed with minisign
// at run time.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "update_world.hpp"
#include "updates/facility.hpp"
#include "updates/package_file.hpp"

namespace quarn::updates::test {
namespace {



// The server and the signature of its package are made once and shared by the tests, since making
// them runs outside programs. Each install is given temp_root() as the place for its private
// folder, so left_in_tmp() can list whatever it failed to remove.
class Install : public UpdateWorld {
 protected:
  static void SetUpTestSuite() {
    release_.start();
    good_ = release_.sign(release_.package);
  }
  static void TearDownTestSuite() { release_.stop(); }

  // The folder has to exist before a test looks into it: directory_iterator throws on a missing
  // path.
  Install() { fs::create_directories(temp_root()); }

  fs::path temp_root() const { return temp_.path() / "tmp"; }
  // Tests vary the version and the signature. The url is filled in for completeness, as the
  // package bytes are passed to the install directly.
  FoundUpdate update(const std::string& version, const std::string& signature) const {
    return FoundUpdate{version, "notes", "2026-12-01T10:00:00Z", release_.url("quarn.deb"), signature};
  }
  // The bytes come separately from the announced update, so a test can pair a package with a
  // signature or version that does not belong to it.
  base::Status install(const std::string& bytes, const FoundUpdate& found) {
    return install_package(release_.settings(), found, bytes_of(bytes), temp_root());
  }
  std::vector<std::string> left_in_tmp() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_root())) names.push_back(entry.path().string());
    return names;
  }
  // A folder for FAKE_PKEXEC_SWAP: what another program of the user puts in place of the files.
  fs::path swap_in(const std::string& name, const std::optional<std::string>& package,
                   const std::optional<std::string>& signature) {
    // A folder per name, so that swaps prepared together in one table do not overwrite each other.
    fs::path dir = temp_.path() / ("swap-" + name);
    fs::create_directories(dir);
    // A part that is not given is not written: the "other-key" swap, for instance, holds a
    // signature and no package.
    if (package) write_file(dir / "update.deb", *package);
    if (signature) write_file(dir / "update.deb.minisig", *signature);
    return dir;
  }

  static inline Release release_;
  static inline std::string good_;
};

TEST_F(Install, PkexecRunsTheHelperWhichInstallsOnlyItsOwnVerifiedCopy) {
  auto installed = install(release_.package, update(kNextVersion, good_));
  ASSERT_TRUE(installed) << installed.error();
  auto calls = installer_calls();
  // First pkexec, then the apt-get that the helper starts.
  ASSERT_EQ(calls.size(), 2u);
  const auto settings = release_.settings();
  // Six fixed arguments, then the package, its signature and the announced version.
  ASSERT_EQ(calls[0].size(), 9u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 6),
            (std::vector<std::string>{"pkexec", QUARN_TEST_INSTALL_HELPER, "--key", release_.key, "--apt-get",
                                      (fs::path(QUARN_FIXTURES_DIR) / "bin" / "apt-get").string()}));
  const fs::path handed = calls[0][6];
  // The package lies exactly two levels down, temp_root()/folder/file, so it has a folder of its
  // own and is not loose in the shared temp folder.
  EXPECT_EQ(handed.parent_path().parent_path(), temp_root()) << handed;
  EXPECT_EQ(calls[0][7], (handed.parent_path() / "update.deb.minisig").string());
  EXPECT_EQ(calls[0][8], kNextVersion);

  ASSERT_EQ(calls[1].size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls[1].begin(), calls[1].begin() + 4),
            (std::vector<std::string>{"apt-get", "install", "--yes", "--no-remove"}));
  // The path apt-get was given. It must lie outside the folder the user can write to, or the file
  // could change between the helper's check and the install.
  const fs::path copy = calls[1][4];
  EXPECT_NE(copy.parent_path(), handed.parent_path()) << "apt-get read the user's file";
  EXPECT_FALSE(copy.string().starts_with(temp_root().string())) << copy;
  // Contents and folder mode are read from the log, because the copy itself is gone by the time
  // the install returns.
  EXPECT_EQ(read_file(install_log() / "package-0.deb"), release_.package);
  EXPECT_EQ(read_file(install_log() / "folder-mode"), "700\n");
  EXPECT_FALSE(fs::exists(copy)) << "the helper's copy outlived the install";
  EXPECT_TRUE(left_in_tmp().empty()) << "the package folder outlived the install";
}

TEST_F(Install, HelperRefusesWhatItCannotVerifyWhateverTheUserSideHandsIt) {
  std::string tampered = release_.package;
  // One bit in the middle changes and the length stays the same, so nothing but the signature
  // check can notice.
  tampered[tampered.size() / 2] ^= 1;
  // Signed with the release key further down, so its signature holds and the package name is what
  // gives it away.
  const std::string other = build_package(release_.keys, "quarn-other", kNextVersion, 2000);
  // The running version's release: also a genuine release older than the announced one.
  const std::string running = build_package(release_.keys, kPackageName, kRunningVersion, 2000);
  // Status 1 is the helper's refusal. The text after the colon is what the helper said.
  const std::string prefix = "the package installer failed (exit status: 1): ";
  struct Case {
    std::string name, bytes, version;
    std::optional<fs::path> swap;
    std::string error;
  } cases[] = {
      {"the package swapped while pkexec asks", release_.package, kNextVersion,
       swap_in("tampered", tampered, std::nullopt), "The update signature does not match the package"},
      {"an older genuine release swapped in, signature and all", release_.package, kNextVersion,
       swap_in("older", running, release_.sign(running)),
       "the update package is version " + kRunningVersion + ", not the announced " + kNextVersion},
      {"another package swapped in, signature and all", release_.package, kNextVersion,
       swap_in("other", other, release_.sign(other)), "the update package is quarn-other, not " + kPackageName},
      {"the running version announced and signed", running, kRunningVersion, std::nullopt,
       "the update package's version " + kRunningVersion + " is not newer than the running " + kRunningVersion},
      {"a signature swapped in for another key's", release_.package, kNextVersion,
       swap_in("other-key", std::nullopt, release_.sign(release_.package, "b")),
       "The update signature was made by another key"},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> swap;
    // The variable lives for one round of the loop. The optional stays empty for the case without
    // a swap, so that one hands over its own files untouched.
    if (c.swap) swap.emplace("FAKE_PKEXEC_SWAP", c.swap->c_str());
    // What install() is given carries a valid signature in every case, so a refusal comes from the
    // swapped files or from the version, not from a mismatch made here.
    std::string signature = c.bytes == release_.package ? good_ : release_.sign(c.bytes);
    auto installed = install(c.bytes, update(c.version, signature));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), prefix + c.error) << c.name;
    // The log also holds the pkexec calls, which are expected; what must be absent is a call to
    // apt-get.
    for (const auto& call : installer_calls()) EXPECT_NE(call[0], "apt-get") << c.name << ": apt-get ran";
    EXPECT_TRUE(left_in_tmp().empty()) << c.name;
  }
}

TEST_F(Install, ProductInstallerIsNamedByAbsolutePaths) {
  // Default settings are the product's. Unlike the command in the first test, this one has no
  // --key or --apt-get, and both programs are given by full path, so PATH has no say in what runs
  // as root.
  FacilitySettings product;
  EXPECT_EQ(installer_command(product, "/tmp/q/update.deb", "/tmp/q/update.deb.minisig", kNextVersion),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/lib/quarn-staging/quarn-staging-install",
                                      "/tmp/q/update.deb", "/tmp/q/update.deb.minisig", kNextVersion}));
}

TEST_F(Install, ProductHelperTakesNoKeyOrAptGetFromItsCaller) {
  // The package, signature and version are all good, which leaves the two extra options as the
  // reason for the refusal.
  fs::path dir = temp_.path() / "given";
  fs::create_directories(dir);
  write_file(dir / "update.deb", release_.package);
  write_file(dir / "update.deb.minisig", good_);
  base::SpawnOptions options;
  // This runs the product's helper, not the test build the other tests use. Both get the same
  // arguments, and the test build accepts them.
  options.argv = {QUARN_INSTALL_HELPER, "--key", release_.key, "--apt-get",
                  (fs::path(QUARN_FIXTURES_DIR) / "bin" / "apt-get").string(), (dir / "update.deb").string(),
                  (dir / "update.deb.minisig").string(), kNextVersion};
  options.stderr_mode = base::Stdio::Pipe;
  auto child = base::spawn(options);
  ASSERT_TRUE(child) << child.error();
  std::string said;
  char buffer[512];
  // The pipe is drained to its end before wait(). The other way round, a child that filled the
  // pipe would block on its write while the test waited for it to end.
  for (ssize_t n; (n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  // Status 2 marks wrong usage, apart from the 1 of a refused package.
  EXPECT_EQ(ended->code(), 2);
  EXPECT_EQ(said, "usage: quarn-staging-install PACKAGE SIGNATURE VERSION\n");
  EXPECT_TRUE(installer_calls().empty());
}

// Ended by a signal while apt-get runs, the helper still takes its copy of the package with it.
TEST_F(Install, HelperEndedBySignalLeavesNoCopyBehind) {
  fs::path dir = temp_.path() / "given";
  fs::create_directories(dir);
  write_file(dir / "update.deb", release_.package);
  write_file(dir / "update.deb.minisig", good_);
  const fs::path hold = temp_.path() / "hold";
  ScopedEnv holding("FAKE_APT_HOLD", hold.c_str());
  for (int signal : {SIGTERM, SIGHUP}) {
    // Written anew for each signal, since the round before removed it.
    write_file(hold, "x");
    // The log keeps the calls of earlier rounds, so the wait below looks for growth: the second
    // round starts from one call, not none.
    const auto before = installer_calls().size();
    base::SpawnOptions options;
    options.argv = {QUARN_TEST_INSTALL_HELPER, "--key", release_.key, "--apt-get",
                    (fs::path(QUARN_FIXTURES_DIR) / "bin" / "apt-get").string(), (dir / "update.deb").string(),
                    (dir / "update.deb.minisig").string(), kNextVersion};
    // Started directly rather than through pkexec, so its pid is the one to signal and the new log
    // entry is apt-get's.
    auto helper = base::spawn(options);
    ASSERT_TRUE(helper) << helper.error();
    ASSERT_TRUE(eventually([&] { return installer_calls().size() > before; })) << "apt-get never ran";
    // The last argument of the latest call is the path of the helper's copy.
    const fs::path copy = installer_calls().back().back();
    ASSERT_TRUE(fs::exists(copy));
    ::kill(helper->pid(), signal);
    auto ended = helper->wait();
    // Taken away after the helper has ended, so that the signal arrives while apt-get is still
    // held.
    fs::remove(hold);
    ASSERT_TRUE(ended);
    // An ordinary exit with the shell's number for the signal, 143 for SIGTERM and 129 for SIGHUP.
    // A helper killed outright would have had no chance to clear up.
    EXPECT_EQ(ended->code(), 128 + signal) << ended->to_string();
    EXPECT_FALSE(fs::exists(copy.parent_path())) << "signal " << signal << " left " << copy.parent_path();
  }
}

// A run ended before it could clear up leaves its folder; the next run removes it, and only
// what is its own user's and older than itself.
TEST_F(Install, StaleFoldersOfEarlierRunsAreRemoved) {
  const auto now = std::chrono::system_clock::now();
  // File times run on a clock of their own, so the age for the folders cannot be taken from the
  // system_clock value above.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto made = [&](const std::string& name, bool old) {
    fs::path path = temp_root() / name;
    fs::create_directories(path);
    write_file(path / "update.deb", "x");
    // The time is set after the file is written, because creating a file in a folder renews the
    // folder's own time.
    if (old) fs::last_write_time(path, old_time);
    return path;
  };
  // This folder meets every condition for removal. The ones below each miss one: age, name, owner,
  // or being a real folder.
  const fs::path stale = made("quarn-update-a1B2c3", true);
  const fs::path fresh = made("quarn-update-d4E5f6", false);
  const fs::path other_name = made("quarn-updates-old", true);
  const fs::path other_user = made("quarn-update-g7H8i9", true);
  // Giving a folder away needs privilege. Where chown fails, the folder is still the user's own
  // and an hour old, so it should go; where it works, the folder must stay. The expectation below
  // follows this result.
  const bool can_give_away = ::chown(other_user.c_str(), 65534, 65534) == 0;
  fs::last_write_time(other_user, old_time);
  const fs::path target = made("target", true);
  // The link's name fits the pattern and its target is old, so a removal that followed links would
  // empty the target.
  fs::create_directory_symlink(target, temp_root() / "quarn-update-j0K1l2");

  // With the limit five seconds back, the folders dated an hour ago are stale and the one just
  // made is not.
  remove_stale_folders(temp_root(), now - std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_EQ(fs::exists(other_user), can_give_away);
  EXPECT_TRUE(fs::exists(target / "update.deb")) << "removed through a link";
}

// The signature fits none of these bytes, yet the error speaks of the format: the format is
// checked before anything is handed on.
TEST_F(Install, OnlyADebianPackageReachesTheInstaller) {
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"zip", "PK\x03\x04 not a deb at all, though it may be named quarn.deb"},
      {"other ar archive", "!<arch>\nlibfoo.o/       0           0     0     644     4         `\nabcd"},
      {"magic cut short", "!<arch>\ndebian-bin"},
  };
  for (const auto& c : cases) {
    auto installed = install(c.bytes, update(kNextVersion, good_));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), "the update package is not a Debian package") << c.name;
  }
  // Not even pkexec ran, so the user is not asked for a password over a file that cannot be
  // installed.
  EXPECT_TRUE(installer_calls().empty());
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(Install, FailingInstallerIsReportedWithItsStatusAndWords) {
  ScopedEnv fail("FAKE_APT_FAIL", "E: package is broken");
  auto installed = install(release_.package, update(kNextVersion, good_));
  ASSERT_FALSE(installed);
  // The status is 100 here, while the helper's own refusals end with 1. The message nests the
  // words of each stage, down to apt-get's.
  EXPECT_EQ(installed.error(),
            "the package installer failed (exit status: 100): apt-get did not install the update: "
            "E: package is broken");
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(Install, MissingInstallerIsReported) {
  auto settings = release_.settings();
  // Nothing is created at this path, so the start itself fails and the system's text for a missing
  // file is reported.
  settings.pkexec = temp_.path() / "empty" / "pkexec";
  auto installed = install_package(settings, update(kNextVersion, good_), bytes_of(release_.package), temp_root());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "failed to start " + settings.pkexec.string() + ": No such file or directory");
  // The package was to be written before the installer starts, so a failed start has to clear it
  // away as well.
  EXPECT_TRUE(left_in_tmp().empty());
}

}  // namespace
}  // namespace quarn::updates::test
