#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "permissions/table.hpp"

namespace quarn::permissions {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Error texts the page sees; "{}" stands for the command name as sent.
std::string not_allowed_text(std::string_view command_key);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command_key);    // "Command {} not found"

// Where an admitted call goes: the command router (key is the bare command name) or a facility
// ("plugin:" + facility + "|" + command).
struct RouterTarget {
  std::string command;
};
struct FacilityTarget {
  std::string facility;
  std::string command;
};
using Target = std::variant<RouterTarget, FacilityTarget>;

struct Admission {
  Target target;
  // The matching grants in stored order; never empty. They point into the table, which lives
  // for the whole process.
  std::vector<const Grant*> grants;
  // The command scope of every grant that carries one, in grant order.
  std::vector<const Scope*> command_scopes;
  // The facility's global scope, or null when it has none (always null for router targets).
  const Scope* global_scope = nullptr;
};

// The origins of the pages some grant of table admits ("scheme://host[:port]"): the shell's
// content origin when a grant is local, and the origin of every remote grant; each once.
std::vector<std::string> granted_origins(const PermissionTable& table);

// Judges one call before the router or a facility sees anything of it. page_url is the URL
// committed for the calling web view's current document. The web view label defaults to the
// window label (the shell has one web view per window). Refusal: not_allowed_text(key).
// Callable from any thread without a lock: the table never changes after it is built.
base::Result<Admission> admit(const PermissionTable& table, std::string_view command_key,
                              std::string_view window_label, std::string_view webview_label,
                              std::string_view page_url);

}  // namespace quarn::permissions
