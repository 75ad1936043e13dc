#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "permissions/identifier.hpp"
#include "permissions/table.hpp"

namespace quarn::permissions {

// Key of the application's own manifest in a Catalogue; no identifier prefix can take this form.
inline constexpr std::string_view kAppManifestKey = "__app__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;  // command names
  std::vector<std::string> denied;
  std::optional<std::string> description;
  std::optional<Scope> scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Names within the same manifest, or full identifiers of other manifests (core sets).
  std::vector<std::string> members;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
  std::optional<base::Json> global_scope_schema;
};

// Manifests by key: kAppManifestKey, a facility name, "core" or "core:" + core facility.
using Catalogue = std::map<std::string, Manifest, std::less<>>;

struct PermissionEntry {
  Identifier identifier;
  std::optional<Scope> scope;  // inline scope, attached to the grants this entry produces
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> remote_urls;  // URL patterns
  bool local = false;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::vector<PermissionEntry> permissions;
  std::optional<std::vector<std::string>> platforms;  // none: every platform
};

// A capability named by reference (defined in the manifest folder) or given inline.
struct CapabilityRef {
  std::string identifier;
};
using CapabilityEntry = std::variant<CapabilityRef, Capability>;

// A permission manifest holding "allow-" and "deny-" + command (with "-" for "_") for each command.
Manifest command_manifest(const std::vector<std::string>& commands);
std::string allow_name(std::string_view command);
std::string deny_name(std::string_view command);

}  // namespace quarn::permissions
