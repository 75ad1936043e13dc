#pragma once

// The release manifest (latest.json) and what it means for the running version.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates {

// The platforms entry this build installs.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// The manifest's release when its version is greater than current by semantic-version
// precedence; nothing when it is equal or lower. A text that is not such a manifest (not JSON,
// a member missing or of the wrong type, no entry for this platform, a package address that is
// not an https URL) is an error naming what is wrong. The release's url is the address parsed.
base::Result<std::optional<FoundUpdate>> read_release_manifest(std::string_view text, const base::SemVer& current);

}  // namespace quarn::updates
