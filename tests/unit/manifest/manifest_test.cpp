/*
 * Pins down what is built into the program: the configuration record, the fallback page and the
 * window icon. The record from `build_config` holds identity, capabilities and settings per
 * facility, and each test builds it anew. The origin must agree in the capabilities and the page,
 * and a variable set at run time must not change it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/identity.hpp"
#include "base/semver.hpp"
#include "helpers.hpp"
#include "manifest/assets.hpp"
#include "manifest/config.hpp"
#include "origin/default_origin.hpp"

namespace quarn::manifest {
namespace {

TEST(Config, IdentityAndPackageInformation) {
  auto config = build_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->identity.product_name, "Quarn Staging");
  EXPECT_EQ(config->identity.main_binary_name, "quarn-staging");
  EXPECT_EQ(config->identity.version, base::kVersion);
  // A reverse-domain name: at least two dot-separated labels of letters, digits and hyphens.
  const std::string& id = config->identity.identifier;
  // Two dots mean at least three labels, as in "a.b.c".
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2) << id;
  // The cast is needed because `isalnum` is undefined for negative values, which a plain `char`
  // may hold.
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; })) << id;

  // The update check weighs releases against it as a semantic version.
  auto version = base::SemVer::parse(config->identity.version);
  ASSERT_TRUE(version.has_value()) << version.error();
}

TEST(Config, Capabilities) {
  auto config = build_config();
  ASSERT_TRUE(config.has_value());
  const auto& capabilities = config->capabilities;
  // Asserted rather than expected, since the lines below index up to 2.
  ASSERT_EQ(capabilities.size(), 3u);
  // The first entry only refers to a capability by name; the other two carry their content inline,
  // so `std::get` on them throws if that ever changes.
  ASSERT_TRUE(std::holds_alternative<permissions::CapabilityRef>(capabilities[0]));
  EXPECT_EQ(std::get<permissions::CapabilityRef>(capabilities[0]).identifier, "main");
  const auto& remote = std::get<permissions::Capability>(capabilities[1]);
  const auto& local = std::get<permissions::Capability>(capabilities[2]);
  EXPECT_EQ(remote.identifier, "remote-staging");
  EXPECT_EQ(remote.permissions.size(), 15u);
  // Equality with a list of one means that no further origin may be granted access.
  EXPECT_EQ(remote.remote_urls, std::vector<std::string>{std::string(origin::default_origin())});
  EXPECT_EQ(local.identifier, "local-execution-staging");
  EXPECT_EQ(local.permissions.size(), 11u);
  EXPECT_EQ(local.windows, std::vector<std::string>{"main"});
}

TEST(Config, FacilitySettingsHoldExactlyTwoEntries) {
  auto config = build_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->facility_settings.size(), 2u);
  // A facility without settings gives no value rather than an empty object, and so does an empty
  // name.
  for (auto name : {"opener", "notification", "window-state", "single-instance", ""})
    EXPECT_FALSE(config->facility(name).has_value()) << name;

  auto deep_link = config->facility("deep-link");
  ASSERT_TRUE(deep_link.has_value());
  // Compared as text, so an additional member would fail as well.
  EXPECT_EQ(base::to_json_text(*deep_link), R"({"desktop":{"schemes":["quarn-staging"]}})");

  auto updater = config->facility("updater");
  ASSERT_TRUE(updater.has_value());
  ASSERT_TRUE(updater->is_object());
  // Keys in ascending order.
  std::vector<std::string> keys;
  for (auto it = updater->begin(); it != updater->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ((*updater)["endpoints"].size(), 1u);
  std::string endpoint = (*updater)["endpoints"][0];
  // The length together with both ends catches an accidental change without repeating the address
  // here.
  EXPECT_EQ(endpoint.size(), 73u);
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
  EXPECT_EQ((*updater)["windows"]["installMode"], "passive");

  // The key is a minisign public-key file in Base64: a comment line and an "Ed" key line.
  std::string pubkey = (*updater)["pubkey"];
  // The length is a multiple of four, as padded Base64 must have.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(pubkey.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6")) << "not a Base64 untrusted-comment line";
}

// The base URL may move at run time; the record, the capabilities' origin and the page do not.
TEST(Config, IgnoresTheBaseUrlVariable) {
  // Set before the record is built, so a build that read the variable would pick it up.
  test::ScopedEnv url("QUARN_DESKTOP_URL", "https://elsewhere.example");
  auto config = build_config();
  ASSERT_TRUE(config.has_value());
  for (std::size_t i : {1u, 2u}) {
    const auto& cap = std::get<permissions::Capability>(config->capabilities[i]);
    EXPECT_EQ(cap.remote_urls, std::vector<std::string>{std::string(origin::default_origin())}) << cap.identifier;
  }
  EXPECT_EQ(fallback_page().find("elsewhere"), std::string::npos);
  EXPECT_EQ((*config->facility("updater"))["endpoints"][0], base::kUpdateEndpoint);
}

TEST(FallbackPage, EveryPathServesTheSamePage) {
  const std::string& page = fallback_page();
  // The origin stands in the page twice. The built-in text's length is taken out two times and the
  // actual one put in: with an origin of 30 characters instead of 25 the page has 1060 - 50 + 60 =
  // 1070 bytes.
  EXPECT_EQ(page.size(), 1060u - 2 * std::string_view("https://staging.quarn.app").size() + 2 * origin::default_origin().size());
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 39);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  std::string desktop = std::string(origin::default_origin()) + "/desktop";
  EXPECT_NE(page.find(R"(<meta http-equiv="refresh" content="3; url=)" + desktop + "\""), std::string::npos);
  EXPECT_NE(page.find("window.location.replace(\"" + desktop + "\")"), std::string::npos);
  EXPECT_NE(page.find("3000"), std::string::npos);
  EXPECT_NE(page.find("<title>Quarn Staging</title>"), std::string::npos);
  EXPECT_NE(page.find("Loading Quarn Staging&hellip;"), std::string::npos);
  EXPECT_NE(page.find("#0a0a0a"), std::string::npos);
  // A placeholder left in the page would mean that a replacement was missed.
  EXPECT_EQ(page.find("@QUARN"), std::string::npos);
  // Compares addresses, so every path must yield the same object and not an equal copy. Paths that
  // climb upwards or name a missing file are no exception.
  for (auto path : {"", "/", "/index.html", "/desktop", "/../../etc/passwd", "/missing.js", "/%2e%2e/x"})
    EXPECT_EQ(&asset_for_path(path), &page) << path;
}

TEST(FallbackPage, IsTheSourcePageWithTheBuiltInOrigin) {
  // A file that cannot be read becomes an empty text, which the next line turns into a clear
  // failure.
  std::string source = test::read_file(QUARN_SOURCE_DIR "/manifest/index.html").value_or("");
  ASSERT_FALSE(source.empty());
  // Repeats the replacement by hand until no placeholder is left; 22 and, below, 20 are the
  // lengths of the two placeholders with their @ signs. Searching from the start again ends only
  // because the inserted texts do not contain the placeholder.
  for (auto at = source.find("@QUARN_DEFAULT_ORIGIN@"); at != std::string::npos; at = source.find("@QUARN_DEFAULT_ORIGIN@"))
    source.replace(at, 22, origin::default_origin());
  for (auto at = source.find("@QUARN_PRODUCT_NAME@"); at != std::string::npos; at = source.find("@QUARN_PRODUCT_NAME@"))
    source.replace(at, 20, "Quarn Staging");
  EXPECT_EQ(fallback_page(), source);
}

TEST(WindowIcon, IsThe32By32ImageWithTransparentCorners) {
  auto rgba = window_icon_rgba();
  // 32 × 32 pixels of four bytes each. Asserted, because the accesses below rely on it.
  ASSERT_EQ(rgba.size(), 4096u);
  // Rows follow one another from the top with alpha as the last byte of a pixel: (31, 0) is byte
  // 31 * 4 + 3 = 127, and (31, 31) is byte 4095, the last.
  auto alpha = [&](int x, int y) { return rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 2), 255);  // the tile's edge is opaque
  // Not blank: light strokes on the dark tile.
  int light = 0;
  // Counts opaque pixels whose red value is above 200, which leaves out the dark tile. The bound
  // of 50 is loose, so small changes of the drawing pass.
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    if (rgba[i + 3] == 255 && rgba[i] > 200) ++light;
  EXPECT_GT(light, 50);
}

}  // namespace
}  // namespace quarn::manifest
