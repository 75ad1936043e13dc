#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/identity.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "permissions/capability.hpp"

namespace quarn::manifest {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct Config {
  Identity identity;
  // The security settings' capability list; the permission table is resolved from it.
  std::vector<permissions::CapabilityEntry> capabilities;
  std::map<std::string, base::Json, std::less<>> facility_settings;

  // The settings entry of one facility; nothing for a facility that runs on its defaults.
  std::optional<base::Json> facility(std::string_view name) const;
};

// Builds the record: identity, capabilities (identifiers validated) and facility settings. Fails
// only on an invalid identifier.
base::Result<Config> build_config();

}  // namespace quarn::manifest
