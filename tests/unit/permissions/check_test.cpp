#include "permissions/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/capabilities.hpp"
#include "origin/default_origin.hpp"

namespace quarn::permissions {
namespace {

constexpr std::string_view kOrigin = "https://app.example";
// Path, query and fragment are present so that a match shows the origin alone to count.
constexpr std::string_view kWeb = "https://app.example/desktop?x=1#top";
constexpr std::string_view kLocal = "quarn-app://localhost/index.html";

// Built at the first call and kept until the program ends, so pointers that admit() returns into
// it stay valid across tests.
const PermissionTable& table() {
  static const PermissionTable t = *manifest::permission_table(kOrigin);
  return t;
}

// "L" or "R", then the window globs: enough to tell the grant kinds apart.
std::string describe(const Grant& grant) {
  std::string text = grant.is_local() ? "L" : "R";
  for (const auto& glob : grant.windows) text += " " + glob.source();
  // Scope 1 adds " #1" to the end of the text, after the last glob.
  if (grant.scope_id) text += " #" + std::to_string(*grant.scope_id);
  return text;
}

// The globs must be in the order in which the grant holds them: "L main child-*" would not equal
// kB.
const std::string kA = "L main", kB = "L child-* main", kC = "R child-* main", kE = "R main";

struct Case {
  std::string key, window, url;
  std::vector<std::string> grants;  // empty: refused
};

TEST(Check, DecisionTable) {
  const std::vector<Case> cases = {
      // No permission names the wake command: refused everywhere.
      {"local_runner_wake", "main", std::string(kLocal), {}},
      {"local_runner_wake", "main", std::string(kWeb), {}},
      {"local_runner_wake", "child-1f", std::string(kWeb), {}},
      // Runner commands belong to the main window alone.
      {"local_runner_status", "child-1f", std::string(kWeb), {}},
      {"local_runner_status", "child-1f", std::string(kLocal), {}},
      {"local_runner_status", "main", std::string(kWeb), {kE}},
      {"local_runner_status", "main", std::string(kLocal), {kA}},
      {"open_child_window", "child-1f", std::string(kLocal), {kB}},
      {"open_child_window", "child-1f", std::string(kWeb), {kC}},
      {"start_desktop_auth", "child-1f", std::string(kLocal), {kB}},
      {"start_desktop_auth", "child-1f", std::string(kWeb), {kC}},
      // Whole-label, case-sensitive globs.
      {"open_external", "Main", std::string(kWeb), {}},
      {"open_external", "mainx", std::string(kWeb), {}},
      {"open_external", "xmain", std::string(kWeb), {}},
      {"open_external", "child-", std::string(kWeb), {kC}},
      {"open_external", "Child-1", std::string(kWeb), {}},
      // Only the built-in origin over https on its default port is the web application.
      {"open_external", "main", "http://app.example/desktop", {}},
      {"open_external", "main", "https://app.example:8443/desktop", {}},
      {"open_external", "main", "https://app.example:443/desktop", {kC}},
      {"open_external", "main", "https://app.example", {kC}},
      {"open_external", "main", "https://other.example/desktop", {}},
      {"open_external", "main", "https://app.example.evil.test/", {}},
      {"open_external", "main", "https://user@app.example/desktop", {}},
      {"open_external", "main", "http://localhost:3000/", {}},
      {"desktop_window_ready", "main", "https://other.example/", {}},
      {"plugin:event|emit", "main", "https://other.example/", {}},
      // data: and about:blank are remote pages of no granted origin.
      {"open_external", "main", "data:text/html,<p>x</p>", {}},
      {"open_external", "main", "about:blank", {}},
      {"open_external", "main", "", {}},
      {"open_external", "main", "quarn-app://localhost:8080/", {}},
      {"open_external", "main", "quarn-app://localhost.evil/", {}},
      {"open_external", "main", "quarn-app://localhost", {kB}},
      // Notifications from a local page in the main window: main's grant first, then remote-staging's.
      {"desktop_notification_send", "main", std::string(kLocal), {kA, kB}},
      {"desktop_notification_send", "main", std::string(kWeb), {kC}},
      {"desktop_notification_send", "child-1f", std::string(kLocal), {kB}},
      {"plugin:notification|notify", "main", std::string(kLocal), {kA, kB}},
      // Drag-region commands.
      {"plugin:window|start_dragging", "main", std::string(kLocal), {kB}},
      {"plugin:window|start_dragging", "child-1f", std::string(kWeb), {kC}},
      {"plugin:window|internal_toggle_maximize", "main", std::string(kLocal), {kA, kB}},
      {"plugin:window|is_focused", "main", std::string(kLocal), {kA}},
      {"plugin:window|is_focused", "main", std::string(kWeb), {}},
      {"plugin:window|set_title", "main", std::string(kLocal), {}},
      {"plugin:window|set_title", "child-1f", std::string(kWeb), {}},
      {"plugin:deep-link|register", "main", std::string(kLocal), {}},
      {"plugin:updater|check", "main", std::string(kLocal), {}},
      {"plugin:updater|download_and_install", "main", std::string(kWeb), {}},
      // Keys are exact texts.
      {"Open_external", "main", std::string(kWeb), {}},
      {"open_external ", "main", std::string(kWeb), {}},
      {"plugin:window", "main", std::string(kLocal), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.window + " on " + c.url);
    // The row's window label is passed for both label arguments.
    auto admitted = admit(table(), c.key, c.window, c.window, c.url);
    if (c.grants.empty()) {
      ASSERT_FALSE(admitted.has_value());
      // The refusal repeats the key as sent, so the row with a trailing space expects that space
      // in the message.
      EXPECT_EQ(admitted.error(), "Command " + c.key + " not allowed by ACL");
      continue;
    }
    // A fatal check, because the lines below read the grants, which exist only on success.
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    std::vector<std::string> got;
    for (const Grant* g : admitted->grants) {
      std::string d = describe(*g);
      // Scope ids are left out of this comparison; OpenUrlCarriesCommandAndGlobalScopes looks at
      // the scopes themselves.
      if (auto hash = d.find(" #"); hash != std::string::npos) d.erase(hash);
      got.push_back(d);
    }
    // The vectors are compared in order, so {kA, kB} also fixes that the grant for main alone
    // comes before the one for both windows.
    EXPECT_EQ(got, c.grants);
  }
}

// A command scope hangs on grants through its id, whereas the global scope is found under the
// facility's name, here "opener".
TEST(Check, OpenUrlCarriesCommandAndGlobalScopes) {
  const Scope& command = table().command_scopes.at(1);
  const Scope& opener = table().global_scopes.at("opener");
  // From child-1f on the web page one remote grant applies. From main on the local page two do:
  // the one for main without a scope, and the one for both windows with scope 1. Both cases must
  // still yield a single command scope.
  for (auto [window, url, grants] : {std::tuple{"child-1f", kWeb, 1u}, std::tuple{"main", kLocal, 2u}}) {
    SCOPED_TRACE(std::string(window) + " on " + std::string(url));
    auto admitted = admit(table(), "plugin:opener|open_url", window, window, url);
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    EXPECT_EQ(admitted->grants.size(), grants);
    ASSERT_EQ(admitted->command_scopes.size(), 1u);
    // Addresses are compared, not contents: admit() has to point into the table and not hand out a
    // copy.
    EXPECT_EQ(admitted->command_scopes[0], &command);
    EXPECT_EQ(admitted->global_scope, &opener);
    // get_if gives null when the target is of the other kind, so the fatal check has to come
    // before the fields are read.
    auto* target = std::get_if<FacilityTarget>(&admitted->target);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->facility, "opener");
    EXPECT_EQ(target->command, "open_url");
  }
  EXPECT_EQ(command.allow.size(), 3u);
  EXPECT_EQ(command.allow[1], (base::Json{{"url", "http://localhost:3000"}}));
  EXPECT_EQ(opener.allow.front(), (base::Json{{"url", "mailto:*"}}));
}

// A key without the plugin prefix becomes a RouterTarget that carries the whole key.
// "plugin:window-state|filename" is cut at the prefix and the bar into facility "window-state" and
// command "filename".
TEST(Check, TargetsAndScopesOfOtherCommands) {
  auto own = admit(table(), "open_external", "main", "main", kWeb);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(std::holds_alternative<RouterTarget>(own->target));
  EXPECT_EQ(std::get<RouterTarget>(own->target).command, "open_external");
  EXPECT_TRUE(own->command_scopes.empty());
  EXPECT_EQ(own->global_scope, nullptr);

  auto facility = admit(table(), "plugin:window-state|filename", "main", "main", kLocal);
  ASSERT_TRUE(facility.has_value());
  auto* target = std::get_if<FacilityTarget>(&facility->target);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->facility, "window-state");
  EXPECT_EQ(target->command, "filename");
  // The facility has no entry among the global scopes, which shows as a null pointer and not as an
  // empty scope.
  EXPECT_EQ(facility->global_scope, nullptr);
}

// Braces in a name must come through unchanged, so the name has to be inserted as data and not be
// read as a format string.
TEST(Check, RefusalAndNotFoundTextsKeepTheNameAsSent) {
  EXPECT_EQ(not_allowed_text("plugin:x|{}"), "Command plugin:x|{} not allowed by ACL");
  EXPECT_EQ(not_found_text("plugin:window|is_focused"), "Command plugin:window|is_focused not found");
}

// Command and window are the same in the three calls, so the page URL alone decides. The local
// page is admitted whatever remote origin the table is built for.
TEST(Check, BuiltInTableNamesTheDefaultOrigin) {
  auto built = manifest::permission_table(origin::default_origin());
  ASSERT_TRUE(built) << built.error();
  std::string page = std::string(origin::default_origin()) + "/desktop";
  EXPECT_TRUE(admit(*built, "local_runner_status", "main", "main", page).has_value());
  EXPECT_FALSE(admit(*built, "local_runner_status", "main", "main", "https://other.example/desktop").has_value());
  EXPECT_TRUE(admit(*built, "local_runner_status", "main", "main", kLocal).has_value());
}

TEST(Check, GrantedOriginsAreTheContentOriginAndEachRemoteOriginOnce) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"https://app.example", "https://app.example"},
      {"HTTPS://App.Example:443/", "https://app.example"},
      {"https://app.example:8443", "https://app.example:8443"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
  };
  for (const auto& [remote, origin] : cases) {
    auto built = manifest::permission_table(remote);
    ASSERT_TRUE(built) << built.error();
    EXPECT_THAT(granted_origins(*built), testing::UnorderedElementsAre("quarn-app://localhost", origin)) << remote;
  }
}

}  // namespace
}  // namespace quarn::permissions
