// The install: a Debian package, told by its bytes, handed to dpkg (through pkexec unless we
// are root) from a fresh private folder. The installers are the fakes of tests/fixtures/bin.

#include <gtest/gtest.h>

#include "update_world.hpp"
#include "updates/facility.hpp"

namespace quarn::updates::test {
namespace {

const std::string kDeb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\nrest";

class Install : public UpdateWorld {
 protected:
  InstallOptions options(bool as_root) {
    InstallOptions o;
    o.as_root = as_root;
    o.temp_root = temp_.path() / "tmp";
    fs::create_directories(o.temp_root);
    return o;
  }
  std::vector<std::string> left_in_tmp() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path() / "tmp")) names.push_back(entry.path().string());
    return names;
  }
};

TEST_F(Install, AsRootDpkgInstallsThePackageFromAPrivateFolder) {
  auto installed = install_package(bytes_of(kDeb), options(true));
  ASSERT_TRUE(installed) << installed.error();
  auto calls = installer_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 3u);
  EXPECT_EQ(calls[0][0], "dpkg");
  EXPECT_EQ(calls[0][1], "-i");
  EXPECT_TRUE(calls[0][2].starts_with((temp_.path() / "tmp" / "quarn-update-").string())) << calls[0][2];
  EXPECT_EQ(read_file(install_log() / "package-0.deb"), kDeb);
  EXPECT_EQ(read_file(install_log() / "folder-mode"), "700\n");
  EXPECT_TRUE(left_in_tmp().empty()) << "the package folder outlived the install";
}

TEST_F(Install, OtherwisePkexecRunsDpkg) {
  auto installed = install_package(bytes_of(kDeb), options(false));
  ASSERT_TRUE(installed) << installed.error();
  auto calls = installer_calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][0], "pkexec");
  EXPECT_EQ(calls[0][1], "dpkg");
  EXPECT_EQ(calls[0][2], "-i");
  EXPECT_EQ(calls[1], (std::vector<std::string>{"dpkg", "-i", calls[0][3]}));
  EXPECT_EQ(read_file(install_log() / "package-0.deb"), kDeb);
}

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
    auto installed = install_package(bytes_of(c.bytes), options(true));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), "the update package is not a Debian package") << c.name;
  }
  EXPECT_TRUE(installer_calls().empty());
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(Install, FailingInstallerIsReportedWithItsStatusAndWords) {
  ScopedEnv fail("FAKE_DPKG_FAIL", "dpkg: error: package is broken");
  auto installed = install_package(bytes_of(kDeb), options(true));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the package installer failed (exit status: 2): dpkg: error: package is broken");
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(Install, MissingInstallerIsReported) {
  ScopedEnv path("PATH", (temp_.path() / "empty").c_str());
  auto installed = install_package(bytes_of(kDeb), options(false));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "failed to start pkexec: No such file or directory");
}

}  // namespace
}  // namespace quarn::updates::test
