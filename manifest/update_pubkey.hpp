#pragma once

#include <string_view>

namespace quarn::manifest {

// Base64 of the minisign public-key file (comment line and key line) that verifies update
// packages; the CMake cache variable QUARN_UPDATE_PUBKEY.
std::string_view update_pubkey();

}  // namespace quarn::manifest
