#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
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

// The resolved table: built once, read-only afterwards.
struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool has_own_manifest = true;
};

// The application's table from literals; every glob and pattern is compiled here.
// remote_origin is the built-in web-application origin ("https://" + host).
base::Result<PermissionTable> build_table(std::string_view remote_origin);

// The process-wide table, built on first use from origin::default_host(). A failure to build
// it is a programming error and aborts.
const PermissionTable& resolved_table();

}  // namespace quarn::permissions
