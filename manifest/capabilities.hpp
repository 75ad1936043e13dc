#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "permissions/capability.hpp"
#include "permissions/table.hpp"

namespace quarn::manifest {

// The application's own commands that carry permissions, sorted: those the capabilities' allow-
// permissions name (the router's wake command has none).
const std::vector<std::string>& own_commands();

// The application's own permission manifest: allow- and deny- for each own command.
permissions::Manifest own_manifest();

// The facilities' manifests and, under permissions::kAppManifestKey, the application's own.
permissions::Catalogue permission_catalogue();

// The capability list of the security settings, in order: a reference to "main", then
// "remote-staging" and "local-execution-staging" inline, whose remote pages are those of
// remote_origin (default the built-in origin; tests serve the web application elsewhere). Every
// identifier is validated here.
base::Result<std::vector<permissions::CapabilityEntry>> capability_entries();
base::Result<std::vector<permissions::CapabilityEntry>> capability_entries(std::string_view remote_origin);

// Replaces each reference by the capability defined in the manifest folder ("main" is the only
// one); an unknown reference fails.
base::Result<std::vector<permissions::Capability>> expand_capability_entries(
    const std::vector<permissions::CapabilityEntry>& entries);

// The permission table: entries expanded and resolved against permission_catalogue(). Built once
// at start; every glob and pattern is compiled here.
base::Result<permissions::PermissionTable> permission_table(const std::vector<permissions::CapabilityEntry>& entries);
// The table of capability_entries(remote_origin).
base::Result<permissions::PermissionTable> permission_table(std::string_view remote_origin);
}  // namespace quarn::manifest
