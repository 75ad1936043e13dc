#pragma once

#include <string_view>

// The product's identity, which everything that shows or registers it reads from here.

// As literals too, for the texts that spell them inside others ("Open " QUARN_PRODUCT_NAME).
#define QUARN_PRODUCT_NAME "Quarn Staging"
#define QUARN_MAIN_BINARY_NAME "quarn-staging"

namespace quarn::base {

inline constexpr std::string_view kProductName = QUARN_PRODUCT_NAME;
inline constexpr std::string_view kMainBinaryName = QUARN_MAIN_BINARY_NAME;
// The Debian package that installs the program (scripts/package.sh): an update must be this one.
inline constexpr std::string_view kDebianPackageName = "quarn-staging";
// The application's version; the update check weighs releases against it.
inline constexpr std::string_view kVersion = "0.0.29";
// Names the session-bus name and the per-user directories.
inline constexpr std::string_view kAppIdentifier = "app.quarn.desktop.staging";
inline constexpr std::string_view kDeepLinkScheme = "quarn-staging";
// The release manifest the self-update facility fetches.
inline constexpr std::string_view kUpdateEndpoint = "https://releases.quarn.app/desktop/staging/update/linux-amd64/latest.json";
inline constexpr std::string_view kUpdateInstallMode = "passive";

}  // namespace quarn::base
