/*
 * Defines which permissions the application's capabilities grant and turns them into the resolved
 * permission table. The identifier lists feed two paths: the capability builders parse them into
 * permission entries, and own_commands() derives the application's command names from them. Both
 * paths meet in permission_table(), which expands the capability entries and resolves them against
 * permission_catalogue(). Since both read the same lists, a new unprefixed allow- identifier added
 * to one also enters the application's own manifest. Errors travel up as base::Result, and the
 * first one ends the work.
 */
#include "manifest/capabilities.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "origin/default_origin.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/resolve.hpp"

namespace quarn::manifest {

namespace {

using permissions::Capability;
using permissions::PermissionEntry;

constexpr std::string_view kUnknownCapability = "unknown capability: ";

// What each capability grants, without scope; the application's own commands are those their
// allow- permissions name.
constexpr std::string_view kMainPermissions[] = {
    "core:default", "deep-link:default", "notification:default", "opener:default", "window-state:default",
    "allow-desktop-notification-permission", "allow-desktop-notification-send", "allow-desktop-notification-settings"};
// opener:allow-open-url is not listed here because entries() attaches no scope; remote_staging()
// appends it with its URLs.
constexpr std::string_view kRemoteStagingPermissions[] = {
    "core:event:default", "notification:default", "allow-desktop-update-status", "allow-desktop-update-download",
    "allow-desktop-update-install", "allow-desktop-notification-permission", "allow-desktop-notification-settings",
    "allow-desktop-notification-send", "core:window:allow-start-dragging",
    "core:window:allow-internal-toggle-maximize", "allow-start-desktop-auth", "allow-open-child-window",
    "allow-open-external", "allow-desktop-window-ready"};
constexpr std::string_view kLocalExecutionPermissions[] = {
    "allow-local-runner-status", "allow-local-runner-interrupt", "allow-local-runner-usage",
    "allow-local-runner-prepare", "allow-local-runner-connect", "allow-local-runner-disconnect",
    "allow-local-runner-choose-project", "allow-local-runner-project-branches", "allow-local-runner-env-files",
    "allow-local-runner-login", "allow-local-runner-review"};

constexpr std::string_view kAllowPrefix = "allow-";

// Parses the identifiers in list order and stops at the first invalid one, so a caller gets either
// the whole list or an error. Each entry carries std::nullopt, meaning no scope.
base::Result<std::vector<PermissionEntry>> entries(std::span<const std::string_view> identifiers) {
  std::vector<PermissionEntry> out;
  for (auto text : identifiers) {
    auto id = permissions::Identifier::parse(text);
    if (!id) return base::fail(id.error());
    out.push_back({std::move(*id), std::nullopt});
  }
  return out;
}

base::Json url(std::string_view value) { return base::Json{{"url", std::string(value)}}; }

// Defined in the manifest folder and named by reference from the security settings.
base::Result<Capability> main_capability() {
  auto permissions = entries(kMainPermissions);
  if (!permissions) return base::fail(permissions.error());
  // remote_urls is left unset, unlike in the two capabilities below, which name the remote origin.
  Capability main;
  main.identifier = "main";
  main.description = "Shell facilities for the main window's local pages";
  main.local = true;
  main.windows = {"main"};
  main.permissions = std::move(*permissions);
  main.platforms = std::vector<std::string>{"linux"};
  return main;
}

base::Result<Capability> remote_staging(std::string_view remote_origin) {
  auto permissions = entries(kRemoteStagingPermissions);
  if (!permissions) return base::fail(permissions.error());
  auto open_url = permissions::Identifier::parse("opener:allow-open-url");
  if (!open_url) return base::fail(open_url.error());
  // The one scoped entry: the scope's first list holds three url objects and its second is empty.
  // The local address is given both bare and with a path pattern.
  permissions->push_back(
      {std::move(*open_url),
       permissions::Scope{{url("https://*"), url("http://localhost:3000"), url("http://localhost:3000/*")}, {}}});
  Capability cap;
  cap.identifier = "remote-staging";
  cap.description = "IPC access for the Quarn web app origins loaded in the shell windows";
  cap.remote_urls = {std::string(remote_origin)};
  cap.local = true;
  cap.windows = {"main", "child-*"};
  cap.permissions = std::move(*permissions);
  return cap;
}

base::Result<Capability> local_execution_staging(std::string_view remote_origin) {
  auto permissions = entries(kLocalExecutionPermissions);
  if (!permissions) return base::fail(permissions.error());
  Capability cap;
  cap.identifier = "local-execution-staging";
  cap.description = "Narrow local project controls for the trusted main Quarn window only";
  cap.remote_urls = {std::string(remote_origin)};
  cap.local = true;
  // Narrower than remote_staging(), which also names "child-*": the local runner permissions are
  // granted to the main window alone.
  cap.windows = {"main"};
  cap.permissions = std::move(*permissions);
  return cap;
}

}  // namespace

const std::vector<std::string>& own_commands() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and later calls do no work.
  static const std::vector<std::string> commands = [] {
    std::vector<std::string> out;
    using Ids = std::span<const std::string_view>;
    for (Ids list : {Ids(kMainPermissions), Ids(kRemoteStagingPermissions), Ids(kLocalExecutionPermissions)}) {
      for (auto id : list) {
        // A facility's permission has a prefix; the application's own have none.
        if (id.find(':') != std::string_view::npos || !id.starts_with(kAllowPrefix)) continue;
        // Turns a permission name into a command name: "allow-local-runner-env-files" loses its
        // six-character prefix and becomes "local_runner_env_files".
        std::string command(id.substr(kAllowPrefix.size()));
        std::ranges::replace(command, '-', '_');
        out.push_back(std::move(command));
      }
    }
    // The sort must come first, because unique drops only neighbouring duplicates.
    // desktop_notification_send, for instance, comes from both the main and the remote list and is
    // kept once.
    std::ranges::sort(out);
    auto [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
  }();
  return commands;
}

permissions::Manifest own_manifest() { return permissions::command_manifest(own_commands()); }

permissions::Catalogue permission_catalogue() {
  auto catalogue = permissions::facility_catalogue();
  // The application's manifest joins the facilities' under its own key, so one catalogue covers
  // prefixed and unprefixed identifiers alike.
  catalogue.emplace(std::string(permissions::kAppManifestKey), own_manifest());
  return catalogue;
}

base::Result<std::vector<permissions::CapabilityEntry>> capability_entries() {
  return capability_entries(origin::default_origin());
}

base::Result<std::vector<permissions::CapabilityEntry>> capability_entries(std::string_view remote_origin) {
  auto remote = remote_staging(remote_origin);
  if (!remote) return base::fail(remote.error());
  auto local = local_execution_staging(remote_origin);
  if (!local) return base::fail(local.error());
  std::vector<permissions::CapabilityEntry> out;
  // Only the name is stored; the main capability's permissions are parsed later, in
  // expand_capability_entries().
  out.emplace_back(permissions::CapabilityRef{"main"});
  out.emplace_back(std::move(*remote));
  out.emplace_back(std::move(*local));
  return out;
}

// Keeps the order of the list and merges nothing: inline capabilities are copied as they are, and
// two references to "main" would give two capabilities.
base::Result<std::vector<Capability>> expand_capability_entries(
    const std::vector<permissions::CapabilityEntry>& list) {
  std::vector<Capability> out;
  for (const auto& entry : list) {
    if (const auto* inline_cap = std::get_if<Capability>(&entry)) {
      out.push_back(*inline_cap);
      continue;
    }
    const auto& ref = std::get<permissions::CapabilityRef>(entry);
    // A reference to "extra" ends the whole expansion with "unknown capability: extra", and the
    // capabilities gathered so far are dropped.
    if (ref.identifier != "main") return base::fail(std::string(kUnknownCapability) + ref.identifier);
    auto main = main_capability();
    if (!main) return base::fail(main.error());
    out.push_back(std::move(*main));
  }
  return out;
}

// The catalogue is put together anew for each table; only the command list behind it is cached.
base::Result<permissions::PermissionTable> permission_table(const std::vector<permissions::CapabilityEntry>& entries) {
  auto capabilities = expand_capability_entries(entries);
  if (!capabilities) return base::fail(capabilities.error());
  return permissions::resolve(*capabilities, permission_catalogue());
}

// Goes through the same expansion and resolution as the overload above, so a table for another
// origin differs only in the remote URLs of the two inline capabilities.
base::Result<permissions::PermissionTable> permission_table(std::string_view remote_origin) {
  auto entries = capability_entries(remote_origin);
  if (!entries) return base::fail(entries.error());
  return permission_table(*entries);
}

}  // namespace quarn::manifest
