#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "permissions/glob.hpp"
#include "permissions/origin_pattern.hpp"

namespace quarn::permissions {

// Data handed to a facility command: allow and deny lists of JSON-like values (maps keep
// their keys sorted).
struct Scope {
  std::vector<base::Json> allow;
  std::vector<base::Json> deny;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct LocalContext {};
using GrantContext = std::variant<LocalContext, OriginPattern>;

// One way in which a command may be called.
struct Grant {
  GrantContext context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;

  bool is_local() const { return std::holds_alternative<LocalContext>(context); }
};

// The resolved table (resolve.hpp): built once at start, read-only afterwards.
struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool has_own_manifest = true;
};

}  // namespace quarn::permissions
