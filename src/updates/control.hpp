#pragma once

// What a release package says of itself: its control fields, read with dpkg-deb from a file
// whose signature already holds, and whether they make it the update that was announced.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "updates/package_file.hpp"

namespace quarn::updates {

inline constexpr std::string_view kDpkgDeb = "/usr/bin/dpkg-deb";

struct PackageControl {
  std::string package;
  std::string version;
};

// The output of `dpkg-deb -f FILE Package Version`: one "Name: value" line for each of the
// two fields, names of any case, in any order. Anything else (a field missing, twice or
// unknown, a continued or empty value) is an error.
base::Result<PackageControl> parse_control_fields(std::string_view text);

// The package may be installed only when it is package_name at exactly the announced version,
// and that version is newer than the running one. Refusals name both versions.
base::Status check_package_control(const PackageControl& control, std::string_view package_name,
                                   std::string_view announced, const base::SemVer& running);

// Runs dpkg-deb on the package file and parses what it prints.
base::Result<PackageControl> read_package_control(const std::filesystem::path& package);

// The package written into a new private folder below root (as kPackageFileName), whose control
// fields, read from that copy, passed check_package_control. The folder holds the checked copy.
base::Result<PrivateFolder> checked_copy(std::string_view package, const std::filesystem::path& root,
                                         std::string_view package_name, std::string_view announced,
                                         const base::SemVer& running);

}  // namespace quarn::updates
