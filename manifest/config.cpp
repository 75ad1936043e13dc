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
  config.identity = {std::string(kProductName), std::string(kMainBinaryName), std::string(kVersion),
                     std::string(kAppIdentifier)};

  auto capabilities = capability_entries();
  if (!capabilities) return base::fail(capabilities.error());
  config.capabilities = std::move(*capabilities);

  config.facility_settings.emplace("deep-link",
                                   base::Json{{"desktop", {{"schemes", base::Json::array({kDeepLinkScheme})}}}});
  config.facility_settings.emplace("updater", base::Json{{"endpoints", base::Json::array({kUpdateEndpoint})},
                                                         {"pubkey", update_pubkey()},
                                                         {"windows", {{"installMode", kUpdateInstallMode}}}});
  return config;
}

}  // namespace quarn::manifest
