/*
 * Flattens capabilities into the table that admit() searches by command key. The entries of each
 * capability that applies to the platform are expanded through the catalogue into single
 * permissions, their commands are gathered with any inline scope, and add_grants turns them into
 * grants. Permissions that carry a scope of their own feed the facility's global scope instead.
 * Capabilities accumulate in the order given, and the first error abandons the whole table.
 */
#include "permissions/resolve.hpp"

#include <algorithm>
#include <set>

namespace quarn::permissions {

namespace {

constexpr std::string_view kUnknownManifest = "unknown permission manifest: ";
constexpr std::string_view kUnknownPermission = "unknown permission or permission set: ";
constexpr std::string_view kSetCycle = "permission set includes itself: ";
constexpr std::string_view kScopedCommandPermission = "permissions with both commands and a scope are not supported: ";
constexpr std::string_view kCorePrefix = "core:";

// "plugin:" key prefix of a manifest's commands; empty for the application's own manifest.
std::string key_prefix(std::string_view manifest_key) {
  if (manifest_key == kAppManifestKey) return {};
  std::string_view facility = manifest_key;
  if (facility.starts_with(kCorePrefix)) facility.remove_prefix(kCorePrefix.size());
  return "plugin:" + std::string(facility) + "|";
}

// Must strip "core:" just as key_prefix does, because admit() finds the global scope by the
// facility part of the command key.
std::string facility_name(std::string_view manifest_key) {
  std::string_view facility = manifest_key;
  if (facility.starts_with(kCorePrefix)) facility.remove_prefix(kCorePrefix.size());
  return std::string(facility);
}

// The pointer leads into the catalogue, so a Found is valid only while that catalogue lives
// unchanged.
struct Found {
  std::string manifest_key;
  const Permission* permission;
};

// Walks permission sets depth first, with expand and expand_name calling each other, and appends
// the permissions it reaches to out. open_sets_ holds the sets on the current path; a failure
// leaves them there, so an Expander is not to be used again after an error.
class Expander {
 public:
  explicit Expander(const Catalogue& catalogue) : catalogue_(catalogue) {}

  base::Status expand(const Identifier& id, std::vector<Found>& out) {
    std::string key = id.prefix ? *id.prefix : std::string(kAppManifestKey);
    auto manifest = catalogue_.find(key);
    if (manifest == catalogue_.end()) return base::fail(std::string(kUnknownManifest) + id.text);
    return expand_name(key, manifest->second, id.name, id.text, out);
  }

 private:
  base::Status expand_name(const std::string& key, const Manifest& manifest, const std::string& name,
                           const std::string& text, std::vector<Found>& out) {
    // Permissions are looked up before sets, so a permission hides a set of the same name.
    if (auto p = manifest.permissions.find(name); p != manifest.permissions.end()) {
      out.push_back({key, &p->second});
      return {};
    }
    const PermissionSet* set = nullptr;
    if (name == "default" && manifest.default_set) set = &*manifest.default_set;
    else if (auto s = manifest.sets.find(name); s != manifest.sets.end()) set = &s->second;
    if (!set) return base::fail(std::string(kUnknownPermission) + text);
    // The manifest key is part of the mark, so "default" in "core" may contain "default" in
    // "core:path" without looking like a cycle.
    std::string whole = key + ":" + name;
    if (!open_sets_.insert(whole).second) return base::fail(std::string(kSetCycle) + text);
    for (const auto& member : set->members) {
      base::Status status;
      // A colon marks a full identifier that may lead to another manifest; a bare name stays in
      // this one.
      if (member.find(':') != std::string::npos) {
        auto id = Identifier::parse(member);
        if (!id) return base::fail(id.error());
        status = expand(*id, out);
      } else {
        status = expand_name(key, manifest, member, member, out);
      }
      if (!status) return status;
    }
    // Closing the set lets it be reached again by another route, which is no cycle. Its
    // permissions then appear in out more than once, and the caller has to cope with that.
    open_sets_.erase(whole);
    return {};
  }

  const Catalogue& catalogue_;
  std::set<std::string> open_sets_;
};

void merge_into(Scope& into, const Scope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

// Per command key of one capability: the inline scope of its entries, when any has one.
using Commands = std::map<std::string, std::optional<Scope>, std::less<>>;

void add_command(Commands& commands, const std::string& key, const std::optional<Scope>& scope) {
  // A capability keeps one entry per command however many of its permissions name it. Scopes from
  // several entries are joined, and an entry without a scope leaves one already gathered in place.
  auto [it, inserted] = commands.try_emplace(key, scope);
  if (inserted || !scope) return;
  if (it->second) merge_into(*it->second, *scope);
  else it->second = scope;
}

// Takes the list by value so that sorting leaves the capability untouched; the stored globs then
// do not depend on the order they were written in.
base::Result<std::vector<Glob>> compile_globs(std::vector<std::string> sources) {
  std::sort(sources.begin(), sources.end());
  std::vector<Glob> globs;
  for (const auto& source : sources) {
    auto glob = Glob::compile(source);
    if (!glob) return base::fail(glob.error());
    globs.push_back(std::move(*glob));
  }
  return globs;
}

// Runs once for the allowed and once for the denied commands. Globs and URL patterns are compiled
// before the loop, so a bad one is an error even when the capability yields no commands.
base::Status add_grants(std::map<std::string, std::vector<Grant>, std::less<>>& into, const Commands& commands,
                        const Capability& capability, PermissionTable& table, std::uint64_t& next_scope_id) {
  auto windows = compile_globs(capability.windows);
  if (!windows) return base::fail(windows.error());
  auto webviews = compile_globs(capability.webviews);
  if (!webviews) return base::fail(webviews.error());
  std::vector<OriginPattern> patterns;
  for (const auto& url : capability.remote_urls) {
    auto pattern = OriginPattern::compile(url);
    if (!pattern) return base::fail(pattern.error());
    patterns.push_back(std::move(*pattern));
  }
  for (const auto& [key, scope] : commands) {
    std::optional<std::uint64_t> scope_id;
    if (scope) {
      // One id serves all grants of this command in this capability. The counter is shared by
      // every call within a resolve, so ids never repeat and emplace always inserts.
      scope_id = next_scope_id++;
      table.command_scopes.emplace(*scope_id, *scope);
    }
    // This creates the key even if no grant follows, as when the capability is neither local nor
    // remote. For denied commands that is enough, since admit() tests only whether the key is
    // there; an allowed key without grants still refuses.
    auto& grants = into[key];
    auto grant = [&](GrantContext context) {
      grants.push_back(Grant{std::move(context), *windows, *webviews, scope_id});
    };
    // A local capability with two remote URLs gives each command three grants, alike but for their
    // context.
    if (capability.local) grant(LocalContext{});
    for (const auto& pattern : patterns) grant(pattern);
  }
  return {};
}

}  // namespace

base::Result<PermissionTable> resolve(const std::vector<Capability>& capabilities, const Catalogue& catalogue,
                                      std::string_view platform) {
  PermissionTable table;
  std::uint64_t next_scope_id = 1;
  // Lives across all capabilities, so a scope reached through several of them enters the global
  // scope once.
  std::set<std::pair<std::string, std::string>> global_seen;
  for (const auto& capability : capabilities) {
    // A missing platform list applies everywhere, but an empty one matches no platform and skips
    // the capability.
    if (capability.platforms &&
        std::find(capability.platforms->begin(), capability.platforms->end(), platform) == capability.platforms->end())
      continue;
    Commands allowed, denied;
    Expander expander(catalogue);
    for (const auto& entry : capability.permissions) {
      std::vector<Found> found;
      if (auto status = expander.expand(entry.identifier, found); !status) return base::fail(status.error());
      for (const auto& [manifest_key, permission] : found) {
        bool names_commands = !permission->allowed.empty() || !permission->denied.empty();
        // For example "allow-default-urls" puts its URLs into global_scopes["opener"] and, naming
        // no commands, adds nothing in the loops below.
        if (permission->scope) {
          if (names_commands) return base::fail(std::string(kScopedCommandPermission) + permission->identifier);
          if (global_seen.emplace(manifest_key, permission->identifier).second)
            merge_into(table.global_scopes[facility_name(manifest_key)], *permission->scope);
        }
        std::string prefix = key_prefix(manifest_key);
        for (const auto& command : permission->allowed) add_command(allowed, prefix + command, entry.scope);
        for (const auto& command : permission->denied) add_command(denied, prefix + command, entry.scope);
      }
    }
    if (auto status = add_grants(table.allowed, allowed, capability, table, next_scope_id); !status)
      return base::fail(status.error());
    if (auto status = add_grants(table.denied, denied, capability, table, next_scope_id); !status)
      return base::fail(status.error());
  }
  // An application manifest that holds only sets does not count as its own; it needs at least one
  // permission.
  auto own = catalogue.find(kAppManifestKey);
  table.has_own_manifest = own != catalogue.end() && !own->second.permissions.empty();
  return table;
}

}  // namespace quarn::permissions
