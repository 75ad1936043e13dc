/*
 * Checks how capabilities and a catalogue of permission manifests are resolved into a
 * PermissionTable, which maps command keys to ordered grants and holds the scopes. The first three
 * tests take the application's own capabilities and compare counts, grants and origins with fixed
 * expectations. The Resolve tests pass in small hand-made capabilities to reach the errors, the
 * platform filter and the denials. Grants are compared as text, through the two describe()
 * helpers.
 */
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

// A local grant for main reads "local windows: main webviews:", ending at the colon when no
// webview globs are present. is_local() is asked first because std::get throws if the variant
// holds something else.
std::string describe(const Grant& grant) {
  std::string text = grant.is_local() ? "local" : "remote " + std::get<OriginPattern>(grant.context).source();
  text += " windows:";
  for (const auto& glob : grant.windows) text += " " + glob.source();
  text += " webviews:";
  for (const auto& glob : grant.webviews) text += " " + glob.source();
  if (grant.scope_id) text += " scope " + std::to_string(*grant.scope_id);
  return text;
}

// Keeps the order of the grants, so a comparison with this result also checks which grant comes
// first.
std::vector<std::string> describe(const std::vector<Grant>& grants) {
  std::vector<std::string> out;
  for (const auto& g : grants) out.push_back(describe(g));
  return out;
}

// ASSERT_TRUE needs a function that returns void, so a failed build is recorded with EXPECT_TRUE
// and an empty table is returned, which lets the calling test go on without reading a missing
// value.
PermissionTable resolved() {
  auto table = manifest::permission_table(origin::default_origin());
  EXPECT_TRUE(table.has_value()) << table.error();
  return table ? std::move(*table) : PermissionTable{};
}

TEST(Table, HoldsTheResolvedCounts) {
  auto table = resolved();
  std::size_t grants = 0;
  for (const auto& [key, list] : table.allowed) {
    EXPECT_FALSE(list.empty()) << key;
    EXPECT_LE(list.size(), 3u) << key;
    grants += list.size();
    for (const auto& grant : list) {
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_LE(grant.windows.size(), 2u) << key;
      // Scope ids belong to plugin:opener|open_url alone, and there to the second and third
      // grants. The first, for local pages in main, is told apart by its address and must have
      // none.
      EXPECT_EQ(grant.scope_id.has_value(), key == "plugin:opener|open_url" && list.size() == 3 && &grant != &list[0])
          << key;
    }
  }
  EXPECT_EQ(table.allowed.size(), 136u);
  // The sum of the list lengths over the 136 keys.
  EXPECT_EQ(grants, 205u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.has_own_manifest);
  EXPECT_FALSE(table.allowed.contains("local_runner_wake"));

  std::size_t own = 0, facility = 0;
  // The prefix picks which of the two counters goes up, so 21 and 115 must add up to the 136 keys
  // above.
  for (const auto& [key, _] : table.allowed) (key.starts_with(kPluginPrefix) ? facility : own)++;
  EXPECT_EQ(own, 21u);
  EXPECT_EQ(facility, 115u);
  // Keys stand in byte order: the sign-in command after every facility key.
  EXPECT_EQ(std::prev(table.allowed.end())->first, "start_desktop_auth");
}

// One command of each shape the capabilities give: local main window only; local and remote in
// every window; the local runner's main window of both; the opener's scoped grants.
TEST(Table, GrantsWhatTheCapabilitiesSay) {
  // Expected texts for the four grant shapes. In the lists below local_main comes before
  // local_all, and local grants come before remote ones, because the comparison depends on order.
  const std::string remote = "remote " + std::string(origin::default_origin());
  const std::string local_main = "local windows: main webviews:";
  const std::string local_all = "local windows: child-* main webviews:";
  const std::string remote_main = remote + " windows: main webviews:";
  const std::string remote_all = remote + " windows: child-* main webviews:";
  struct Case {
    std::string_view key;
    std::vector<std::string> grants;
  };
  const Case cases[] = {
      {"plugin:path|join", {local_main}},
      {"plugin:deep-link|get_current", {local_main}},
      {"plugin:event|emit", {local_main, local_all, remote_all}},
      {"desktop_notification_send", {local_main, local_all, remote_all}},
      {"plugin:window|start_dragging", {local_all, remote_all}},
      {"start_desktop_auth", {local_all, remote_all}},
      {"desktop_window_ready", {local_all, remote_all}},
      {"local_runner_status", {local_main, remote_main}},
      {"local_runner_review", {local_main, remote_main}},
      {"plugin:opener|open_url", {local_main, local_all + " scope 1", remote_all + " scope 1"}},
  };
  auto table = resolved();
  for (const auto& [key, grants] : cases) {
    auto it = table.allowed.find(key);
    // Fatal, since the iterator is dereferenced on the next line.
    ASSERT_NE(it, table.allowed.end()) << key;
    EXPECT_EQ(describe(it->second), grants) << key;
  }

  auto url = [](const char* text) { return base::Json{{"url", text}}; };
  // Two grants of open_url carry scope 1, yet the table stores that scope once, under its id.
  ASSERT_EQ(table.command_scopes.size(), 1u);
  EXPECT_EQ(table.command_scopes.at(1),
            (Scope{{url("https://*"), url("http://localhost:3000"), url("http://localhost:3000/*")}, {}}));
  ASSERT_EQ(table.global_scopes.size(), 1u);
  // This scope is stored under the facility's name and applies to the facility, not to one
  // command.
  EXPECT_EQ(table.global_scopes.at("opener"),
            (Scope{{url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")}, {}}));
}

// The remote grants follow the origin the capabilities are built for.
TEST(Table, RemoteGrantsNameTheGivenOrigin) {
  auto table = manifest::permission_table("http://127.0.0.1:8123");
  ASSERT_TRUE(table.has_value()) << table.error();
  const auto& grants = table->allowed.at("local_runner_status");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(describe(grants[1]), "remote http://127.0.0.1:8123 windows: main webviews:");
  EXPECT_TRUE(admit(*table, "local_runner_status", "main", "main", "http://127.0.0.1:8123/desktop"));
  // The given origin takes the place of the built-in one and is not added to it, so a page of the
  // default origin is refused by this table.
  EXPECT_FALSE(admit(*table, "local_runner_status", "main", "main", std::string(origin::default_origin()) + "/"));
}

// Makes a capability for local pages in window main, without remote URLs. The ids have to be well
// formed, because the parse result is used without a check; an id may still name something
// undefined, which the next test relies on.
Capability capability(std::vector<std::string_view> ids) {
  Capability cap;
  cap.identifier = "test";
  cap.local = true;
  cap.windows = {"main"};
  for (auto id : ids) cap.permissions.push_back({*Identifier::parse(id), std::nullopt});
  return cap;
}

// The three cases are a prefix with no manifest, a known manifest without that permission, and an
// id without a prefix, which is looked up in the application's own manifest.
TEST(Resolve, RefusesUndefinedReferences) {
  auto catalogue = manifest::permission_catalogue();
  struct Case {
    std::string_view id, error;
  };
  for (auto [id, error] : {Case{"nosuch:default", "unknown permission manifest: nosuch:default"},
                           Case{"opener:allow-teleport", "unknown permission or permission set: opener:allow-teleport"},
                           Case{"allow-local-runner-wake", "unknown permission or permission set: allow-local-runner-wake"}}) {
    // A valid id stands first, so the result shows that one undefined reference fails the whole
    // resolution and is not just skipped.
    auto table = resolve({capability({"allow-open-external", id})}, catalogue);
    ASSERT_FALSE(table.has_value()) << id;
    EXPECT_EQ(table.error(), error);
  }
}

TEST(Resolve, RefusesSetCyclesAndPatternsItCannotCompile) {
  Catalogue catalogue;
  Manifest looping = command_manifest({"ping"});
  // The loop is default, then more, then default again. The error names "default", the set that is
  // reached a second time.
  looping.default_set = PermissionSet{"default", "", {"more"}};
  looping.sets.emplace("more", PermissionSet{"more", "", {"allow-ping", "default"}});
  catalogue.emplace("loop", looping);
  auto table = resolve({capability({"loop:default"})}, catalogue);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), "permission set includes itself: default");

  // This capability uses a permission outside the loop, so the pattern is what fails, and the
  // message from OriginPattern::compile comes through unchanged.
  auto remote = capability({"loop:allow-ping"});
  remote.remote_urls = {"https://*.example"};
  auto bad = resolve({remote}, catalogue);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unsupported URL pattern: https://*.example");
}

TEST(Resolve, SkipsCapabilitiesOfOtherPlatformsAndKeepsDenials) {
  Catalogue catalogue;
  // Ids without a prefix, such as allow-ping, are looked up in the manifest under this key.
  catalogue.emplace(std::string(kAppManifestKey), command_manifest({"ping", "pong"}));
  auto elsewhere = capability({"allow-ping"});
  // For allowed to stay empty below, the platform that resolve() selects by must be something
  // other than macos.
  elsewhere.platforms = std::vector<std::string>{"macos"};
  auto here = capability({"deny-pong"});
  auto table = resolve({elsewhere, here}, catalogue);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_TRUE(table->allowed.empty());
  // A denial is entered in the table even though no grant for the command exists.
  ASSERT_TRUE(table->denied.contains("pong"));
  // A local page in main meets the capability's window and context, and the command is still
  // refused, with the same text as one that has no grant at all.
  auto admitted = admit(*table, "pong", "main", "main", "quarn-app://localhost/");
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error(), "Command pong not allowed by ACL");
}

}  // namespace
}  // namespace quarn::permissions
