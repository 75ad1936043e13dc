#include "permissions/table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "manifest/capabilities.hpp"
#include "origin/default_origin.hpp"
#include "permissions/catalogue.hpp"
#include "permissions/check.hpp"
#include "permissions/resolve.hpp"

namespace quarn::permissions {
namespace {

std::string describe(const Grant& grant) {
  std::string text = grant.is_local() ? "local" : "remote " + std::get<OriginPattern>(grant.context).source();
  text += " windows:";
  for (const auto& glob : grant.windows) text += " " + glob.source();
  text += " webviews:";
  for (const auto& glob : grant.webviews) text += " " + glob.source();
  if (grant.scope_id) text += " scope " + std::to_string(*grant.scope_id);
  return text;
}

std::vector<std::string> describe(const std::vector<Grant>& grants) {
  std::vector<std::string> out;
  for (const auto& g : grants) out.push_back(describe(g));
  return out;
}

PermissionTable literal() { return *build_table(origin::default_origin()); }

PermissionTable resolved() {
  auto entries = manifest::capability_entries();
  EXPECT_TRUE(entries.has_value()) << entries.error();
  auto capabilities = manifest::expand_capability_entries(*entries);
  EXPECT_TRUE(capabilities.has_value()) << capabilities.error();
  auto table = resolve(*capabilities, manifest::permission_catalogue());
  EXPECT_TRUE(table.has_value()) << table.error();
  return *table;
}

TEST(Table, HoldsTheResolvedCounts) {
  auto table = literal();
  std::size_t grants = 0;
  for (const auto& [key, list] : table.allowed) {
    EXPECT_FALSE(list.empty()) << key;
    EXPECT_LE(list.size(), 3u) << key;
    grants += list.size();
    for (const auto& grant : list) {
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_LE(grant.windows.size(), 2u) << key;
      EXPECT_EQ(grant.scope_id.has_value(), key == "plugin:opener|open_url" && list.size() == 3 && &grant != &list[0])
          << key;
    }
  }
  EXPECT_EQ(table.allowed.size(), 136u);
  EXPECT_EQ(grants, 205u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_EQ(table.command_scopes.size(), 1u);
  EXPECT_TRUE(table.command_scopes.contains(1));
  ASSERT_EQ(table.global_scopes.size(), 1u);
  EXPECT_TRUE(table.global_scopes.contains("opener"));
  EXPECT_TRUE(table.has_own_manifest);
  EXPECT_FALSE(table.allowed.contains("local_runner_wake"));

  std::size_t own = 0, facility = 0;
  for (const auto& [key, _] : table.allowed) (key.starts_with(kPluginPrefix) ? facility : own)++;
  EXPECT_EQ(own, 21u);
  EXPECT_EQ(facility, 115u);
  // Keys stand in byte order: the sign-in command after every facility key.
  EXPECT_EQ(std::prev(table.allowed.end())->first, "start_desktop_auth");
}

// Two transcriptions of the same table: the literal one and the one resolved from the
// capabilities and the facilities' default sets.
TEST(Table, ResolverReproducesTheLiteralTable) {
  auto want = literal();
  auto got = resolved();
  for (const auto& [key, grants] : want.allowed) {
    auto it = got.allowed.find(key);
    if (it == got.allowed.end()) {
      ADD_FAILURE() << "resolver lacks " << key;
      continue;
    }
    EXPECT_EQ(describe(it->second), describe(grants)) << key;
  }
  for (const auto& [key, _] : got.allowed)
    EXPECT_TRUE(want.allowed.contains(key)) << "resolver adds " << key;
  EXPECT_EQ(got.allowed.size(), want.allowed.size());
  EXPECT_TRUE(got.denied.empty());
  EXPECT_EQ(got.command_scopes, want.command_scopes);
  EXPECT_EQ(got.global_scopes.size(), want.global_scopes.size());
  for (const auto& [facility, scope] : want.global_scopes) {
    auto it = got.global_scopes.find(facility);
    ASSERT_NE(it, got.global_scopes.end()) << facility;
    EXPECT_EQ(it->second, scope) << facility;
  }
  EXPECT_EQ(got.has_own_manifest, want.has_own_manifest);
}

Capability capability(std::vector<std::string_view> ids) {
  Capability cap;
  cap.identifier = "test";
  cap.local = true;
  cap.windows = {"main"};
  for (auto id : ids) cap.permissions.push_back({*Identifier::parse(id), std::nullopt});
  return cap;
}

TEST(Resolve, RefusesUndefinedReferences) {
  auto catalogue = manifest::permission_catalogue();
  struct Case {
    std::string_view id, error;
  };
  for (auto [id, error] : {Case{"nosuch:default", "unknown permission manifest: nosuch:default"},
                           Case{"opener:allow-teleport", "unknown permission or permission set: opener:allow-teleport"},
                           Case{"allow-local-runner-wake", "unknown permission or permission set: allow-local-runner-wake"}}) {
    auto table = resolve({capability({"allow-open-external", id})}, catalogue);
    ASSERT_FALSE(table.has_value()) << id;
    EXPECT_EQ(table.error(), error);
  }
}

TEST(Resolve, RefusesSetCyclesAndPatternsItCannotCompile) {
  Catalogue catalogue;
  Manifest looping = command_manifest({"ping"});
  looping.default_set = PermissionSet{"default", "", {"more"}};
  looping.sets.emplace("more", PermissionSet{"more", "", {"allow-ping", "default"}});
  catalogue.emplace("loop", looping);
  auto table = resolve({capability({"loop:default"})}, catalogue);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), "permission set includes itself: default");

  auto remote = capability({"loop:allow-ping"});
  remote.remote_urls = {"https://*.example"};
  auto bad = resolve({remote}, catalogue);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unsupported URL pattern: https://*.example");
}

TEST(Resolve, SkipsCapabilitiesOfOtherPlatformsAndKeepsDenials) {
  Catalogue catalogue;
  catalogue.emplace(std::string(kAppManifestKey), command_manifest({"ping", "pong"}));
  auto elsewhere = capability({"allow-ping"});
  elsewhere.platforms = std::vector<std::string>{"macos"};
  auto here = capability({"deny-pong"});
  auto table = resolve({elsewhere, here}, catalogue);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_TRUE(table->allowed.empty());
  ASSERT_TRUE(table->denied.contains("pong"));
  auto admitted = admit(*table, "pong", "main", "main", "quarn-app://localhost/");
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error(), "Command pong not allowed by ACL");
}

}  // namespace
}  // namespace quarn::permissions
