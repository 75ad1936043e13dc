// The rows and the security settings are written apart: a row the settings do not grant is
// refused by the permission table before the router ever sees its calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands/router.hpp"
#include "manifest/capabilities.hpp"

namespace quarn::commands {
namespace {

std::string allow_permission(std::string_view command) {
  std::string id = "allow-" + std::string(command);
  std::ranges::replace(id, '_', '-');
  return id;
}

TEST(CommandPermissions, EachRowIsGrantedByTheCapabilitiesItNames) {
  auto entries = manifest::capability_entries();
  ASSERT_TRUE(entries.has_value()) << entries.error();
  auto capabilities = manifest::expand_capability_entries(*entries);
  ASSERT_TRUE(capabilities.has_value()) << capabilities.error();
  auto table = manifest::permission_table(*entries);
  ASSERT_TRUE(table.has_value()) << table.error();

  std::set<std::string> granted;
  for (const auto& row : command_rows()) {
    SCOPED_TRACE(std::string(row.name));
    const std::string allow = allow_permission(row.name);
    std::vector<std::string_view> holders;
    for (const auto& capability : *capabilities) {
      for (const auto& entry : capability.permissions) {
        if (entry.identifier.text == allow) holders.push_back(capability.identifier);
      }
    }
    EXPECT_EQ(holders, row.granted_by) << allow;
    EXPECT_EQ(table->allowed.contains(std::string(row.name)), !row.granted_by.empty());
    if (!row.granted_by.empty()) granted.insert(std::string(row.name));
  }
  // And no permission of the settings names a command without a row.
  const auto& own = manifest::own_commands();
  EXPECT_EQ(std::set<std::string>(own.begin(), own.end()), granted);
}

}  // namespace
}  // namespace quarn::commands
