#include "manifest/config.hpp"

#include "manifest/capabilities.hpp"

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
  config.app.security.capabilities = std::move(*capabilities);

  config.build.frontend_dist = "dist-staging";
  config.build.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                               "icons/icon.ico"};

  config.facility_settings.emplace("deep-link",
                                   base::Json{{"desktop", {{"schemes", base::Json::array({kDeepLinkScheme})}}}});
  config.facility_settings.emplace("updater", base::Json{{"endpoints", base::Json::array({kUpdateEndpoint})},
                                                         {"pubkey", update_pubkey()},
                                                         {"windows", {{"installMode", kUpdateInstallMode}}}});

  auto version = base::SemVer::parse(kVersion);
  if (!version) return base::fail(version.error());
  config.package = {std::string(kProductName), std::move(*version), "", "Quarn desktop shell", "quarn-desktop"};
  return config;
}

}  // namespace quarn::manifest
