#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "manifest/identity.hpp"
#include "permissions/capability.hpp"
#include "shell/window.hpp"

namespace quarn::manifest {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  AssetProtocol asset_protocol;
  bool isolation = false;  // no isolation frame: pages talk to the bridge directly
  std::optional<base::Json> additional_headers;
  std::vector<permissions::CapabilityEntry> capabilities;
};

struct AppConfig {
  std::vector<shell::WindowSpec> windows;  // none: every window is built in code
  SecurityConfig security;
  bool tray_icon = false;  // none configured: the tray is built in code
  bool macos_private_api = false;
  bool inject_page_api = true;
  bool use_identifier_as_gtk_app_id = false;
};

// The facilities whose page APIs follow the bridge bundle into every page, in this order.
inline constexpr std::string_view kPageApiFacilities[] = {"deep-link", "notification", "opener", "updater",
                                                          "window-state"};

struct BuildConfig {
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct PackageInfo {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Config {
  Identity identity;
  AppConfig app;
  std::map<std::string, base::Json, std::less<>> facility_settings;
  BuildConfig build;
  PackageInfo package;

  // The settings entry of one facility; nothing for a facility that runs on its defaults.
  std::optional<base::Json> facility(std::string_view name) const;
};

// Builds the record: identity, security settings (identifiers validated), build settings,
// facility settings, package information (version parsed). Fails only on an invalid identifier
// or version.
base::Result<Config> build_config();

}  // namespace quarn::manifest
