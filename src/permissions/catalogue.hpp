#pragma once

#include "permissions/capability.hpp"

namespace quarn::permissions {

// The permission manifests of the shell's facilities: for each command an allow- and a deny-
// permission, and each manifest's default set. "core" holds only the default set that gathers
// the core facilities' default sets.
Catalogue facility_catalogue();

}  // namespace quarn::permissions
