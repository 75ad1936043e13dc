#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::bridge {

// The script message handler the bundle posts to (QUARN_BRIDGE_HANDLER in CMakeLists.txt, which
// the build also writes into the bundle). Pages never use it directly: frames that lack the
// bundle's per-view key get no command.
extern const std::string_view kBridgeHandler;

// Characters of the per-view key the bundle sends ahead of every message.
inline constexpr std::size_t kBridgeKeyLength = 32;

// The page-side bundle with the view's key in it: defines window.desktopBridge.core.invoke in
// a document of one of origins ("scheme://host[:port]") and does nothing in any other.
std::string bundle_script(std::string_view key, const std::vector<std::string>& origins);
// The same bundle without a key, for every document the keyed one left alone: the native side
// refuses each of its calls as not allowed.
std::string keyless_bundle_script();

// The page APIs of the deep-link, notification, URL-opener, self-update and window-state
// facilities, in the order they are injected after the bundle. Each installs only when the
// bundle is present.
const std::array<std::string_view, 5>& facility_page_scripts();

}  // namespace quarn::bridge
