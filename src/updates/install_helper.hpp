#pragma once

// The privileged half of the install, run as root through pkexec: it takes the package and its
// signature by path from the user's side, copies them into a folder of its own, checks its copy
// (the signature by the built-in key, then the package's control fields) and hands only that
// copy to apt-get, which installs it only when this system can take it whole: its dependencies
// resolved from the system's own sources before anything is unpacked, nothing removed. Nothing
// the user's side wrote is read again after the check.
//
//   quarn-staging-install PACKAGE SIGNATURE VERSION
//
// VERSION is the version the release manifest announced. The test and demo builds' helper also
// takes "--key BASE64" and "--apt-get PATH" before them, since pkexec passes no environment; the
// product's takes no option at all.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace quarn::updates {

inline constexpr std::string_view kAptGet = "/usr/bin/apt-get";
inline constexpr int kHelperRefused = 1;
inline constexpr int kHelperUsage = 2;

struct HelperSettings {
  std::string public_key;  // base64 of the minisign public-key file
  std::filesystem::path apt_get{kAptGet};
  std::string package_name;
  base::SemVer running;  // the installed program's version
  std::filesystem::path work_root = "/tmp";
  bool takes_test_options = false;
};

struct HelperRequest {
  std::filesystem::path package;
  std::filesystem::path signature;
  std::string version;
};

// The request in args (the arguments after the program name), with the test options applied to
// settings when it takes them. Errors are the usage text.
base::Result<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args, HelperSettings& settings);

// Copies, checks and installs; the exit status for the helper: 0, apt-get's own failure status
// with what it could not satisfy on standard error, or kHelperRefused with the reason there.
int run_install_helper(const HelperSettings& settings, const HelperRequest& request);

// The whole program: arguments, then the install.
int install_helper_main(int argc, char** argv, HelperSettings settings);

}  // namespace quarn::updates
