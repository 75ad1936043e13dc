#pragma once

// The release manifest (latest.json) and what it means for the running version.

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

// The platforms entry of the programs that knew no release but Debian 12's: a release keeps it
// for them, naming its Debian 12 package. This program never reads it.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";


// The system's release as os-release names it: ID (default "linux") and VERSION_ID, such as
// "debian" and "13".
struct SystemRelease {
  std::string id;
  std::string version_id;
};

// The fields of an os-release text (shell-style assignments, values quoted or not). A missing
// VERSION_ID, or an ID or VERSION_ID outside [a-z0-9._-], is an error naming it.
base::Result<SystemRelease> parse_os_release(std::string_view text);

// The first of files that can be read, parsed; the errors name the file.
base::Result<SystemRelease> read_os_release(const std::vector<std::filesystem::path>& files);

// The platforms entry of the package built for release: "linux-x86_64-debian-13".
std::string platform_key(const SystemRelease& release);

// The manifest's release when its version is greater than current by semantic-version
// precedence; nothing when it is equal or lower. A text that is not such a manifest (not JSON,
// a member missing or of the wrong type, an entry that is not a url and signature, a package
// address that is not an https URL) is an error naming what is wrong; so is a manifest with no
// package for system (or a system whose release is unknown), whose text names that release.
// Only the entry of system's own release is taken, never another's. The release's url is the
// address parsed.
base::Result<std::optional<FoundUpdate>> read_release_manifest(std::string_view text, const base::SemVer& current,
                                                               const base::Result<SystemRelease>& system);

}  // namespace quarn::updates
