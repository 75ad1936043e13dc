/*
 * Builds the pair of permissions, one granting and one refusing, that stands for each command in a
 * manifest.
 */
#include "permissions/capability.hpp"

#include <algorithm>

namespace quarn::permissions {

namespace {

// Identifier::parse refuses underscores, so "open_path" must become "open-path" to be nameable;
// the permission's command list keeps the underscore.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::string allow_name(std::string_view command) { return "allow-" + hyphenated(command); }

std::string deny_name(std::string_view command) { return "deny-" + hyphenated(command); }

Manifest command_manifest(const std::vector<std::string>& commands) {
  Manifest manifest;
  for (const auto& command : commands) {
    Permission allow;
    allow.identifier = allow_name(command);
    allow.allowed = {command};
    // emplace keeps the first entry, so a repeated command changes nothing.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    Permission deny;
    deny.identifier = deny_name(command);
    deny.denied = {command};
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  return manifest;
}

}  // namespace quarn::permissions
