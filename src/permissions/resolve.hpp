#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "permissions/capability.hpp"
#include "permissions/table.hpp"

namespace quarn::permissions {

// Resolves capabilities against the catalogue into the permission table: for each command a
// capability allows, one grant for local pages (when it covers them) and one per remote URL,
// in capability order, the local grant first; window and web-view globs in ascending order.
// An inline scope goes to the grants of its entry as a command scope; a permission that names no
// command but carries a scope joins its facility's global scope. Capabilities whose platform
// list lacks `platform` are skipped. A reference to an undefined manifest, permission or set
// fails, and so does a glob or pattern that does not compile.
base::Result<PermissionTable> resolve(const std::vector<Capability>& capabilities, const Catalogue& catalogue,
                                      std::string_view platform = "linux");

}  // namespace quarn::permissions
