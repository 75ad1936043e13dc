#include "bridge/page_api.hpp"

#include "base/ascii.hpp"
#include "base/fatal.hpp"

#include <cstdlib>
#include <cstdio>

#include "base/json.hpp"

namespace quarn::bridge {

// The scripts of scripts/, embedded at build time (embed_scripts.cmake).
extern const std::string_view kBundleScript;
extern const std::string_view kDeepLinkScript;
extern const std::string_view kNotificationScript;
extern const std::string_view kOpenerScript;
extern const std::string_view kUpdaterScript;
extern const std::string_view kWindowStateScript;

namespace {

constexpr std::string_view kKeyPlaceholder = "@BRIDGE_KEY@";
constexpr std::string_view kOriginsPlaceholder = "@BRIDGE_ORIGINS@";
// Stands where a key would: the same length, and never a key (keys are hex digits).
constexpr char kNoKeyCharacter = '-';

std::string filled_bundle(std::string_view key, std::string_view origins) {
  std::string text(kBundleScript);
  auto at = text.find(kKeyPlaceholder);
  text.replace(at, kKeyPlaceholder.size(), key);
  at = text.find(kOriginsPlaceholder);
  text.replace(at, kOriginsPlaceholder.size(), origins);
  return text;
}

}  // namespace

std::string bundle_script(std::string_view key, const std::vector<std::string>& origins) {
  // The key lands inside a script literal: anything but hex digits is a programming error.
  bool hex = key.size() == kBridgeKeyLength;
  for (char c : key) hex = hex && base::is_lower_hex(c);
  if (!hex) {
    base::fatal_error("bridge: malformed view key");
  }
  return filled_bundle(key, base::Json(origins).dump());
}

std::string keyless_bundle_script() {
  return filled_bundle(std::string(kBridgeKeyLength, kNoKeyCharacter), "null");
}

const std::array<std::string_view, 5>& facility_page_scripts() {
  static const std::array<std::string_view, 5> scripts = {kDeepLinkScript, kNotificationScript, kOpenerScript,
                                                           kUpdaterScript, kWindowStateScript};
  return scripts;
}

}  // namespace quarn::bridge
