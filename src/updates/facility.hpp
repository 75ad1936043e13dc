#pragma once

// The self-update facility: the checker, the package download with its signature check, and
// the install through the system's package tool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "updates/http.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

inline constexpr std::chrono::seconds kCheckTimeout{900};
inline constexpr std::chrono::seconds kDownloadStall{60};
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;

struct FacilitySettings {
  std::string endpoint;         // the release manifest, https
  std::string public_key;       // base64 of the minisign public-key file
  std::string current_version;  // the running program's
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::seconds download_stall = kDownloadStall;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// Set once at start-up, before the check loop starts; read by every check, download and install.
void configure_facility(FacilitySettings settings);
FacilitySettings facility_settings();

// Fetches the release manifest and weighs its version against the running one. Errors are
// display texts: a checker that cannot be built (no endpoint, not https, no key, an invalid
// own version), the request's failure, or what is wrong with the manifest.
base::Result<std::optional<FoundUpdate>> check_for_update(const FacilitySettings& settings);

// Downloads the package of update and checks its signature by the configured key; on success
// yields exactly the bytes that were verified. on_chunk sees every chunk as it arrives; on_end
// once the body has ended.
base::Result<std::vector<std::uint8_t>> download_update(const FacilitySettings& settings, const FoundUpdate& update,
                                                        const ChunkCallback& on_chunk,
                                                        const std::function<void()>& on_end);

struct InstallOptions {
  // As root dpkg runs directly, else through pkexec.
  bool as_root = false;
  // Where the fresh private folder for the package is made.
  std::filesystem::path temp_root;
};
// The options of this process: its effective user and $TMPDIR (else /tmp).
InstallOptions default_install_options();

// The program and arguments that install the package file.
std::vector<std::string> installer_command(const std::filesystem::path& package, bool as_root);

// Installs a Debian package (told by its magic bytes) with the system's package tool, found on
// PATH. The file lives in a fresh 0700 folder that is gone afterwards.
base::Status install_package(std::span<const std::uint8_t> package, const InstallOptions& options);

}  // namespace quarn::updates
