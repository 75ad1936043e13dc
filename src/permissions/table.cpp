/*
 * Expands a compact literal list of commands into a permission table. build_table walks the rows,
 * turns their letters into grants through make_grant, and then adds the scopes that stand beside
 * the grants. The remote origin is a parameter, so the same literals serve whichever origin is
 * passed in, and an origin or glob that does not compile fails the whole build. resolved_table
 * holds the shared instance: it builds the table for the default host on first use and returns the
 * same constant object afterwards.
 */
#include "permissions/table.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fatal.hpp"
#include "origin/default_origin.hpp"

namespace quarn::permissions {

namespace {

// The resolved table as literals. A grant is written as its kind letter, followed by "1" when it
// carries command scope 1:
//   A  local, "main"               (capability main)
//   B  local, "child-*" + "main"   (capability remote-staging)
//   C  remote, "child-*" + "main"  (capability remote-staging)
//   D  local, "main"               (capability local-execution-staging)
//   E  remote, "main"              (capability local-execution-staging)
struct Row {
  // Becomes the key of the allowed map as it stands. Facility commands are written
  // plugin:facility|command, the others as a bare name.
  std::string_view key;
  // Read left to right by build_table, which keeps the letter order as the order of the command's
  // grants.
  std::string_view grants;
};

// Row order has no effect on the result, since the map sorts its keys. A key must stand here once,
// though: emplace in build_table keeps the first row and ignores the letters of a later one with
// the same key.
constexpr Row kAllowed[] = {
    {"desktop_notification_permission", "ABC"},
    {"desktop_notification_send", "ABC"},
    {"desktop_notification_settings", "ABC"},
    {"desktop_update_download", "BC"},
    {"desktop_update_install", "BC"},
    {"desktop_update_status", "BC"},
    {"desktop_window_ready", "BC"},
    {"local_runner_choose_project", "DE"},
    {"local_runner_connect", "DE"},
    {"local_runner_disconnect", "DE"},
    {"local_runner_env_files", "DE"},
    {"local_runner_interrupt", "DE"},
    {"local_runner_login", "DE"},
    {"local_runner_prepare", "DE"},
    {"local_runner_project_branches", "DE"},
    {"local_runner_review", "DE"},
    {"local_runner_status", "DE"},
    {"local_runner_usage", "DE"},
    {"open_child_window", "BC"},
    {"open_external", "BC"},
    {"start_desktop_auth", "BC"},

    {"plugin:app|bundle_type", "A"},
    {"plugin:app|identifier", "A"},
    {"plugin:app|name", "A"},
    {"plugin:app|register_listener", "A"},
    {"plugin:app|remove_listener", "A"},
    {"plugin:app|supports_multiple_windows", "A"},
    {"plugin:app|toolkit_version", "A"},
    {"plugin:app|version", "A"},

    {"plugin:deep-link|get_current", "A"},

    {"plugin:event|emit", "ABC"},
    {"plugin:event|emit_to", "ABC"},
    {"plugin:event|listen", "ABC"},
    {"plugin:event|unlisten", "ABC"},

    {"plugin:image|from_bytes", "A"},
    {"plugin:image|from_path", "A"},
    {"plugin:image|new", "A"},
    {"plugin:image|rgba", "A"},
    {"plugin:image|size", "A"},

    {"plugin:menu|append", "A"},
    {"plugin:menu|create_default", "A"},
    {"plugin:menu|get", "A"},
    {"plugin:menu|insert", "A"},
    {"plugin:menu|is_checked", "A"},
    {"plugin:menu|is_enabled", "A"},
    {"plugin:menu|items", "A"},
    {"plugin:menu|new", "A"},
    {"plugin:menu|popup", "A"},
    {"plugin:menu|prepend", "A"},
    {"plugin:menu|remove", "A"},
    {"plugin:menu|remove_at", "A"},
    {"plugin:menu|set_accelerator", "A"},
    {"plugin:menu|set_as_app_menu", "A"},
    {"plugin:menu|set_as_help_menu_for_nsapp", "A"},
    {"plugin:menu|set_as_window_menu", "A"},
    {"plugin:menu|set_as_windows_menu_for_nsapp", "A"},
    {"plugin:menu|set_checked", "A"},
    {"plugin:menu|set_enabled", "A"},
    {"plugin:menu|set_icon", "A"},
    {"plugin:menu|set_text", "A"},
    {"plugin:menu|text", "A"},

    {"plugin:notification|batch", "ABC"},
    {"plugin:notification|cancel", "ABC"},
    {"plugin:notification|check_permissions", "ABC"},
    {"plugin:notification|create_channel", "ABC"},
    {"plugin:notification|delete_channel", "ABC"},
    {"plugin:notification|get_active", "ABC"},
    {"plugin:notification|get_pending", "ABC"},
    {"plugin:notification|is_permission_granted", "ABC"},
    {"plugin:notification|list_channels", "ABC"},
    {"plugin:notification|notify", "ABC"},
    {"plugin:notification|permission_state", "ABC"},
    {"plugin:notification|register_action_types", "ABC"},
    {"plugin:notification|register_listener", "ABC"},
    {"plugin:notification|remove_active", "ABC"},
    {"plugin:notification|request_permission", "ABC"},
    {"plugin:notification|show", "ABC"},

    {"plugin:opener|open_url", "AB1C1"},
    {"plugin:opener|reveal_item_in_dir", "A"},

    {"plugin:path|basename", "A"},
    {"plugin:path|dirname", "A"},
    {"plugin:path|extname", "A"},
    {"plugin:path|is_absolute", "A"},
    {"plugin:path|join", "A"},
    {"plugin:path|normalize", "A"},
    {"plugin:path|resolve", "A"},
    {"plugin:path|resolve_directory", "A"},

    {"plugin:resources|close", "A"},

    {"plugin:tray|get_by_id", "A"},
    {"plugin:tray|new", "A"},
    {"plugin:tray|remove_by_id", "A"},
    {"plugin:tray|set_icon", "A"},
    {"plugin:tray|set_icon_as_template", "A"},
    {"plugin:tray|set_icon_with_as_template", "A"},
    {"plugin:tray|set_menu", "A"},
    {"plugin:tray|set_show_menu_on_left_click", "A"},
    {"plugin:tray|set_temp_dir_path", "A"},
    {"plugin:tray|set_title", "A"},
    {"plugin:tray|set_tooltip", "A"},
    {"plugin:tray|set_visible", "A"},

    {"plugin:webview|get_all_webviews", "A"},
    {"plugin:webview|internal_toggle_devtools", "A"},
    {"plugin:webview|webview_position", "A"},
    {"plugin:webview|webview_size", "A"},

    {"plugin:window-state|filename", "A"},
    {"plugin:window-state|restore_state", "A"},
    {"plugin:window-state|save_window_state", "A"},

    {"plugin:window|activity_name", "A"},
    {"plugin:window|available_monitors", "A"},
    {"plugin:window|current_monitor", "A"},
    {"plugin:window|cursor_position", "A"},
    {"plugin:window|get_all_windows", "A"},
    {"plugin:window|inner_position", "A"},
    {"plugin:window|inner_size", "A"},
    {"plugin:window|internal_toggle_maximize", "ABC"},
    {"plugin:window|is_always_on_top", "A"},
    {"plugin:window|is_closable", "A"},
    {"plugin:window|is_decorated", "A"},
    {"plugin:window|is_enabled", "A"},
    {"plugin:window|is_focused", "A"},
    {"plugin:window|is_fullscreen", "A"},
    {"plugin:window|is_maximizable", "A"},
    {"plugin:window|is_maximized", "A"},
    {"plugin:window|is_minimizable", "A"},
    {"plugin:window|is_minimized", "A"},
    {"plugin:window|is_resizable", "A"},
    {"plugin:window|is_visible", "A"},
    {"plugin:window|monitor_from_point", "A"},
    {"plugin:window|outer_position", "A"},
    {"plugin:window|outer_size", "A"},
    {"plugin:window|primary_monitor", "A"},
    {"plugin:window|scale_factor", "A"},
    {"plugin:window|scene_identifier", "A"},
    {"plugin:window|start_dragging", "BC"},
    {"plugin:window|theme", "A"},
    {"plugin:window|title", "A"},
};

// Copies the text into the JSON value, so the view need not outlive the call. For example, tel:*
// becomes an object whose "url" member is "tel:*".
base::Json url_entry(std::string_view url) { return base::Json{{"url", std::string(url)}}; }

// Expands one letter into a grant: 'C' gives the compiled remote pattern with the windows child-*
// and main, 'D' a local grant for main alone. Letters are not checked; one other than B, C or E
// takes the same form as A, so a new kind needs its own case in the two flags below.
base::Result<Grant> make_grant(char kind, std::string_view remote_origin) {
  Grant grant;
  bool remote = kind == 'C' || kind == 'E';
  bool children = kind == 'B' || kind == 'C';
  // A local letter skips this block and keeps LocalContext, the first alternative of the variant,
  // with which a new Grant starts.
  if (remote) {
    auto pattern = OriginPattern::compile(remote_origin);
    if (!pattern) return base::fail(pattern.error());
    grant.context = std::move(*pattern);
  }
  // Globs stand in ascending order, so "child-*" comes before "main".
  std::vector<std::string_view> globs;
  if (children) globs.push_back("child-*");
  globs.push_back("main");
  for (auto source : globs) {
    auto glob = Glob::compile(source);
    if (!glob) return base::fail(glob.error());
    grant.windows.push_back(std::move(*glob));
  }
  // webviews stays empty and scope_id unset; the scope is filled in by build_table, which sees the
  // character after the letter.
  return grant;
}

}  // namespace

// Returns the first compile error and drops the partly filled table. The denied map is left empty.
base::Result<PermissionTable> build_table(std::string_view remote_origin) {
  PermissionTable table;
  for (const Row& row : kAllowed) {
    std::vector<Grant> grants;
    // For "AB1C1", A gives a plain grant, B at index 1 sees the '1' after it and takes scope 1,
    // and the index skips to C at 3, which does the same. Five characters thus give three grants.
    for (std::size_t i = 0; i < row.grants.size(); ++i) {
      auto grant = make_grant(row.grants[i], remote_origin);
      if (!grant) return base::fail(grant.error());
      // The bound is tested first, so the last letter does not read past the end of the view.
      if (i + 1 < row.grants.size() && row.grants[i + 1] == '1') {
        grant->scope_id = 1;
        // Steps over the digit, which make_grant would otherwise expand as a letter of its own.
        ++i;
      }
      grants.push_back(std::move(*grant));
    }
    table.allowed.emplace(std::string(row.key), std::move(grants));
  }
  // The id must equal the scope_id set above, because a grant carries just the number. The second
  // list of the scope, deny, is empty.
  table.command_scopes.emplace(
      1, Scope{{url_entry("https://*"), url_entry("http://localhost:3000"), url_entry("http://localhost:3000/*")}, {}});
  // Keyed by facility name instead of by id, so no grant refers to it through scope_id.
  table.global_scopes.emplace(
      "opener", Scope{{url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")}, {}});
  table.has_own_manifest = true;
  return table;
}

// C++ initialises the static once and makes concurrent first callers wait for it, so no lock is
// needed here. The table is const, and callers can hold on to the reference instead of copying it.
const PermissionTable& resolved_table() {
  static const PermissionTable table = [] {
    std::string origin = "https://" + std::string(origin::default_host());
    auto built = build_table(origin);
    if (!built) {
      // The process has to end here: the return below takes the table out of built, which holds an
      // error in this case.
      base::fatal_error("permission table: " + built.error());
    }
    // built is a Result wrapping the table, so its value is moved out explicitly and the maps are
    // not copied.
    return std::move(*built);
  }();
  return table;
}

}  // namespace quarn::permissions
