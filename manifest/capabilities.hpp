#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "permissions/capability.hpp"

namespace quarn::manifest {

// The application's own commands that carry permissions (the router's wake command has none).
const std::vector<std::string>& own_commands();

// The application's own permission manifest: allow- and deny- for each own command.
permissions::Manifest own_manifest();

// The facilities' manifests and, under permissions::kAppManifestKey, the application's own.
permissions::Catalogue permission_catalogue();

// The capability list of the security settings, in order: a reference to "main", then
// "remote-staging" and "local-execution-staging" inline. Every identifier is validated here.
base::Result<std::vector<permissions::CapabilityEntry>> capability_entries();

// Replaces each reference by the capability defined in the manifest folder ("main" is the only
// one); an unknown reference fails.
base::Result<std::vector<permissions::Capability>> expand_capability_entries(
    const std::vector<permissions::CapabilityEntry>& entries);

}  // namespace quarn::manifest
