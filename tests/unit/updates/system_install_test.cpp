// The install on a real system: the real apt-get and dpkg, run by the test builds' helper on a
// root of the test's own with its own package database, the program installed at its own version,
// and a file:// source holding what a release may need. A release the system cannot take whole is
// refused with what is missing and leaves everything as it was; one whose dependency the
// sources hold is installed with it. dpkg installs only as root: another user runs it, and
// apt-get, as root of a user namespace of its own.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "base/run_child.hpp"
#include "update_world.hpp"
#include "updates/facility.hpp"

namespace quarn::updates::test {
namespace {

struct Ran {
  bool ok = false;
  std::string out;
};

Ran run_for_output(std::vector<std::string> argv) {
  if (::geteuid() != 0) argv.insert(argv.begin(), {"unshare", "-r"});
  base::RunOptions run;
  run.spawn.argv = std::move(argv);
  run.spawn.stdout_mode = base::Stdio::Pipe;
  run.spawn.stderr_mode = base::Stdio::Pipe;
  auto ran = base::run_child(std::move(run));
  if (!ran) return {false, ran.error().text};
  return {ran->status.success(), ran->out.bytes + ran->err.bytes};
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

class SystemInstall : public UpdateWorld {
 protected:
  static void SetUpTestSuite() { release_.start(); }
  static void TearDownTestSuite() { release_.stop(); }

  void SetUp() override {
    if (!run_for_output({"true"}).ok) {
      if (std::getenv("CI") != nullptr) FAIL() << "dpkg needs root, or a user namespace (unshare -r)";
      GTEST_SKIP() << "dpkg needs root, or a user namespace (unshare -r), which this machine does not give";
    }
    fs::create_directories(temp_root());
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/apt/sources.list.d",
                            "etc/apt/apt.conf.d", "etc/apt/preferences.d", "var/lib/apt/lists/partial",
                            "var/cache/apt/archives/partial", "var/log/apt"}) {
      fs::create_directories(system() / dir);
    }
    write_file(system() / "var/lib/dpkg/status", "");
    fs::create_directories(repo());
    std::string packages;
    for (const auto& [name, relations] : {std::pair<std::string, std::string>{"quarn-test-dep", ""},
                                          {"quarn-test-other", ""}}) {
      std::string deb = build_package(temp_.path(), name, "1.0", 100, relations);
      const std::string file = name + "_1.0_all.deb";
      write_file(repo() / file, deb);
      packages += "Package: " + name +
                  "\nVersion: 1.0\nArchitecture: all\nMaintainer: Quarn tests <tests@quarn.invalid>\n"
                  "Filename: ./" + file + "\nSize: " + std::to_string(deb.size()) + "\nSHA256: " + sha256_hex(deb) +
                  "\nDescription: a package of the tests' sources\n\n";
    }
    write_file(repo() / "Packages", packages);
    write_file(system() / "etc/apt/sources.list", "deb [trusted=yes] file://" + repo().string() + " ./\n");
    ASSERT_TRUE(apt({"update"}).ok);
    // What the system has: the program at its version, and one package a release may conflict with.
    const fs::path installed = temp_.path() / "installed.deb";
    write_file(installed, build_package(temp_.path(), kPackageName, kRunningVersion, 100));
    ASSERT_TRUE(dpkg({"-i", installed.string()}).ok);
    ASSERT_TRUE(apt({"install", "--yes", "quarn-test-other"}).ok);
  }

  fs::path system() const { return temp_.path() / "system"; }
  fs::path repo() const { return temp_.path() / "repo"; }
  fs::path temp_root() const { return temp_.path() / "tmp"; }

  Ran dpkg(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/dpkg", "--root=" + system().string()});
    return run_for_output(std::move(args));
  }
  Ran apt(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/apt-get", "-o", "Dir=" + system().string(), "-o",
                               "DPkg::Options::=--root=" + system().string(), "-o", "APT::Sandbox::User=root"});
    return run_for_output(std::move(args));
  }
  std::string installed_version(const std::string& name) {
    auto ran = run_for_output({"/usr/bin/dpkg-query", "--root=" + system().string(), "-W",
                               "--showformat=${db:Status-Abbrev}${Version}", name});
    return ran.ok ? ran.out : "";
  }
  // The database and the files as they are; the lists apt keeps of what it fetched do not count.
  std::string state() {
    std::string all = *read_file(system() / "var/lib/dpkg/status");
    for (const auto& entry : fs::recursive_directory_iterator(system() / "usr")) {
      all += entry.path().string() + "\n";
      if (entry.is_regular_file()) all += sha256_hex(*read_file(entry.path())) + "\n";
    }
    return all;
  }
  // What apt and dpkg say of the system: nothing half-installed, no dependency broken.
  void expect_whole(const std::string& name) {
    auto audit = dpkg({"--audit"});
    EXPECT_TRUE(audit.ok && audit.out.empty()) << name << ": dpkg --audit: " << audit.out;
    auto check = apt({"check"});
    EXPECT_TRUE(check.ok) << name << ": apt-get check: " << check.out;
  }

  base::Status install(const std::string& relations) {
    const std::string package = build_package(temp_.path(), kPackageName, kNextVersion, 1000, relations);
    FoundUpdate found{kNextVersion, "notes", "2026-12-01T10:00:00Z", release_.url("quarn.deb"), release_.sign(package)};
    ScopedEnv real("FAKE_APT_SYSTEM", system().c_str());
    return install_package(release_.settings(), found, bytes_of(package), temp_root());
  }

  static inline Release release_;
};

TEST_F(SystemInstall, ReleaseTheSystemCannotTakeWholeIsRefusedAndNothingChanges) {
  const std::string prefix = "the package installer failed (exit status: 100): apt-get did not install the update: ";
  struct Case {
    std::string name, relations, missing;
  } cases[] = {
      {"a dependency no source holds", "Depends: quarn-test-missing\n",
       kPackageName + " : Depends: quarn-test-missing but it is not installable"},
      {"a dependency of a version no source holds", "Depends: quarn-test-dep (>= 2.0)\n",
       kPackageName + " : Depends: quarn-test-dep (>= 2.0)"},
      {"a pre-dependency no source holds", "Pre-Depends: quarn-test-missing\n",
       kPackageName + " : PreDepends: quarn-test-missing but it is not installable"},
      {"a conflict with an installed package", "Conflicts: quarn-test-other\n",
       "it would remove quarn-test-other; E: Packages need to be removed but remove is disabled."},
      {"a package it breaks", "Breaks: quarn-test-other\n",
       "it would remove quarn-test-other; E: Packages need to be removed but remove is disabled."},
  };
  const std::string before = state();
  for (const auto& c : cases) {
    auto installed = install(c.relations);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().starts_with(prefix)) << c.name << ": " << installed.error();
    EXPECT_NE(installed.error().find(c.missing), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(installed_version(kPackageName), "ii " + kRunningVersion) << c.name;
    EXPECT_EQ(installed_version("quarn-test-other"), "ii 1.0") << c.name;
    EXPECT_EQ(state(), before) << c.name << ": the database or the files changed";
    expect_whole(c.name);
  }
}

TEST_F(SystemInstall, ReleaseWithADependencyTheSourcesHoldIsInstalledWithIt) {
  auto installed = install("Depends: quarn-test-dep (>= 1.0)\n");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed_version(kPackageName), "ii " + kNextVersion);
  EXPECT_EQ(installed_version("quarn-test-dep"), "ii 1.0");
  EXPECT_EQ(installed_version("quarn-test-other"), "ii 1.0");
  EXPECT_EQ(read_file(system() / "usr/share" / kPackageName / "filler")->size(), 1000u);
  expect_whole("the install");
}

}  // namespace
}  // namespace quarn::updates::test
