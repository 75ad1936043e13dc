/*
 * Checks that Identifier::parse cuts a permission identifier at its last colon into an optional
 * prefix and a name, and that it refuses texts of another form. The last test then looks at the
 * application's own manifest, whose permission names have to pass the same parser.
 */
#include "permissions/identifier.hpp"

#include <gtest/gtest.h>

#include <string>

#include "manifest/capabilities.hpp"

namespace quarn::permissions {
namespace {

// With two colons the last one divides: "core:event:default" gives prefix "core:event" and name
// "default". Without a colon the prefix is nullopt, not an empty string.
TEST(Identifier, SplitsPrefixAndName) {
  struct Case {
    std::string text;
    std::optional<std::string> prefix;
    std::string name;
  };
  // The 116-character case is the longest length accepted; the next test refuses 117.
  for (const auto& c : {Case{"allow-open-external", std::nullopt, "allow-open-external"},
                        Case{"notification:default", "notification", "default"},
                        Case{"opener:allow-open-url", "opener", "allow-open-url"},
                        Case{"core:default", "core", "default"},
                        Case{"core:event:default", "core:event", "default"},
                        Case{"core:window:allow-start-dragging", "core:window", "allow-start-dragging"},
                        Case{"window-state:default", "window-state", "default"},
                        Case{"A1:b2", "A1", "b2"},
                        Case{std::string(116, 'a'), std::nullopt, std::string(116, 'a')}}) {
    SCOPED_TRACE(c.text);
    auto id = Identifier::parse(c.text);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->text, c.text);
    EXPECT_EQ(id->prefix, c.prefix);
    EXPECT_EQ(id->name, c.name);
  }
}

// A second colon is taken after "core" but not after "a" or "deep-link". Hyphens may join words
// but not begin or end a part, as "-allow", "allow-" and "opener-:default" show, and neither side
// of a colon may be empty.
TEST(Identifier, RefusesWhatIsNotTheForm) {
  for (std::string text : {std::string(), std::string(117, 'a'), std::string("-allow"), std::string("allow-"),
                           std::string("opener-:default"), std::string("a:b:c"), std::string("deep-link:x:y"),
                           std::string("allow_open"), std::string("allow open"), std::string("opener:allow/x"),
                           std::string("ünicode"), std::string(":default"), std::string("opener:"),
                           std::string("core::default"), std::string("core:window:")}) {
    SCOPED_TRACE(text);
    auto id = Identifier::parse(text);
    ASSERT_FALSE(id.has_value());
    // Comparing the start alone leaves room for more detail after the quoted text.
    EXPECT_TRUE(id.error().starts_with("invalid permission identifier: \"" + text + "\"")) << id.error();
  }
}

TEST(OwnManifest, HoldsAnAllowAndADenyPermissionPerCommand) {
  auto own = manifest::own_manifest();
  // 21 commands with two permissions apiece make 42.
  ASSERT_EQ(own.permissions.size(), 42u);
  EXPECT_FALSE(own.default_set.has_value());
  EXPECT_TRUE(own.sets.empty());
  EXPECT_FALSE(own.global_scope_schema.has_value());
  const auto& allow = own.permissions.at("allow-local-runner-project-branches");
  // The name takes hyphens where the command has underscores, which the identifier form refuses.
  EXPECT_EQ(allow.allowed, std::vector<std::string>{"local_runner_project_branches"});
  EXPECT_TRUE(allow.denied.empty());
  const auto& deny = own.permissions.at("deny-open-child-window");
  EXPECT_EQ(deny.denied, std::vector<std::string>{"open_child_window"});
  EXPECT_TRUE(deny.allowed.empty());
  for (const auto& [name, permission] : own.permissions) {
    EXPECT_TRUE(Identifier::parse(name).has_value()) << name;
    // One check for four optional fields: it fails as soon as one of them is set.
    EXPECT_FALSE(permission.description || permission.scope || permission.platforms || permission.version) << name;
  }
  EXPECT_FALSE(own.permissions.contains("allow-local-runner-wake"));
}

}  // namespace
}  // namespace quarn::permissions
