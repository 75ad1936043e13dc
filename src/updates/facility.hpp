#pragma once

// The self-update facility: the checker, the package download with its signature check, and
// the install through our helper run as root.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/identity.hpp"
#include "base/result.hpp"
#include "updates/http.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

inline constexpr std::chrono::seconds kCheckTimeout{900};
inline constexpr std::chrono::seconds kDownloadStall{60};
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";
inline constexpr std::string_view kInstallHelper = "/usr/lib/" QUARN_MAIN_BINARY_NAME "/" QUARN_MAIN_BINARY_NAME "-install";

struct FacilitySettings {
  std::string endpoint;         // the release manifest, https
  std::string public_key;       // base64 of the minisign public-key file
  std::string current_version;  // the running program's
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::seconds download_stall = kDownloadStall;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Where the system says which release it is (os-release(5)): the first that can be read.
  std::vector<std::filesystem::path> os_release_files{"/etc/os-release", "/usr/lib/os-release"};
  // The Debian package an update must be.
  std::string package_name;
  // Who installs: pkexec, by its path, runs our install helper as root.
  std::filesystem::path pkexec{kPkexec};
  std::filesystem::path install_helper{kInstallHelper};
  // Test and demo builds only: the options their helper takes in place of what it was built with.
  std::vector<std::string> install_helper_options;
};

// Set once at start-up, before the check loop starts; read by every check, download and install.
void configure_facility(FacilitySettings settings);
FacilitySettings facility_settings();

// Fetches the release manifest and weighs its version against the running one. Errors are
// display texts: a checker that cannot be built (no endpoint, not https, no key, an invalid
// own version), the request's failure, or what is wrong with the manifest.
base::Result<std::optional<FoundUpdate>> check_for_update(const FacilitySettings& settings);

// Downloads the package of update and checks its signature by the configured key; on success
// yields exactly the bytes that were verified, once their control fields make them the update
// announced (check_downloaded_package, with default_temp_root()). on_chunk sees every chunk as it arrives; on_end
// once the body has ended.
base::Result<std::vector<std::uint8_t>> download_update(const FacilitySettings& settings, const FoundUpdate& update,
                                                        const ChunkCallback& on_chunk,
                                                        const std::function<void()>& on_end);

// Where the user's side keeps the package while a program reads it by path: $TMPDIR, else /tmp.
std::filesystem::path default_temp_root();

// Reads the control fields of a package whose signature holds, from a file of it in a fresh
// private folder below temp_root, and checks they make it the announced update: this program's
// package at the manifest's version, newer than the running one.
base::Status check_downloaded_package(const FacilitySettings& settings, const FoundUpdate& update,
                                      std::span<const std::uint8_t> package, const std::filesystem::path& temp_root);

// The program and arguments that install the package file, checked again on the privileged side.
std::vector<std::string> installer_command(const FacilitySettings& settings, const std::filesystem::path& package,
                                           const std::filesystem::path& signature, const std::string& version);

// Installs a Debian package (told by its magic bytes): writes it and the update's signature into
// a fresh 0700 folder below temp_root, which is gone afterwards, and runs the install helper
// through pkexec on them.
base::Status install_package(const FacilitySettings& settings, const FoundUpdate& update,
                             std::span<const std::uint8_t> package, const std::filesystem::path& temp_root);

}  // namespace quarn::updates
