/*
 * Assembles the application's settings record from identity constants, the update key and the
 * capability list, and looks up one facility's settings by name.
 */
#include "manifest/config.hpp"

#include "manifest/capabilities.hpp"
#include "manifest/update_pubkey.hpp"

namespace quarn::manifest {

std::optional<base::Json> Config::facility(std::string_view name) const {
  auto it = facility_settings.find(name);
  if (it == facility_settings.end()) return std::nullopt;
  return it->second;
}

base::Result<Config> build_config() {
  Config config;
  // All four fields are strings, so the values must follow the order of Identity's members; a swap
  // would still compile.
  config.identity = {std::string(base::kProductName), std::string(base::kMainBinaryName), std::string(base::kVersion),
                     std::string(base::kAppIdentifier)};

  auto capabilities = capability_entries();
  if (!capabilities) return base::fail(capabilities.error());
  config.capabilities = std::move(*capabilities);

  // The startup code looks these entries up by the same keys, "deep-link" and "updater"; under
  // another key facility() would give it std::nullopt.
  config.facility_settings.emplace("deep-link",
                                   base::Json{{"desktop", {{"schemes", base::Json::array({base::kDeepLinkScheme})}}}});
  config.facility_settings.emplace("updater", base::Json{{"endpoints", base::Json::array({base::kUpdateEndpoint})},
                                                         {"pubkey", update_pubkey()},
                                                         {"windows", {{"installMode", base::kUpdateInstallMode}}}});
  return config;
}

}  // namespace quarn::manifest
