/*
 * Builds the fixed catalogue against which resolve() expands the entries of a capability. Each
 * facility's command list passes through command_manifest, and a default set naming some or all of
 * the allow- permissions is laid on top. The "core" manifest has no commands of its own and only
 * points to the other core manifests. Member names are not looked up here: one that names nothing
 * fails later, when a capability that reaches it is resolved.
 */
#include "permissions/catalogue.hpp"

#include <algorithm>

namespace quarn::permissions {

namespace {

using Names = std::vector<std::string>;

// The default set holds the allow- permission of every command but those in not_default.
Manifest facility(const Names& commands, const Names& not_default = {}) {
  Manifest manifest = command_manifest(commands);
  PermissionSet set{"default", "Default permissions of the facility", {}};
  // A command left out of the default set still has its allow- permission, so a capability can
  // name it directly. A not_default entry that matches no command is ignored without error, so
  // renaming a command in the first list alone would put it into the default set.
  for (const auto& command : commands)
    if (std::find(not_default.begin(), not_default.end(), command) == not_default.end())
      set.members.push_back(allow_name(command));
  manifest.default_set = std::move(set);
  return manifest;
}

}  // namespace

Catalogue facility_catalogue() {
  Catalogue catalogue;

  // The colons make the expander read these members as full identifiers: "core:path:default" is
  // the name "default" in manifest "core:path". Each one needs its manifest below, or resolving
  // "core:default" fails as an unknown manifest.
  catalogue["core"].default_set = PermissionSet{
      "default",
      "Default core permissions",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};

  // resolve() drops "core:" when it forms command keys, so "version" here is called as
  // "plugin:app|version". A manifest keyed plain "app" would share those keys.
  catalogue["core:app"] = facility({"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                    "supports_multiple_windows", "toolkit_version", "version"});
  catalogue["core:event"] = facility({"emit", "emit_to", "listen", "unlisten"});
  catalogue["core:image"] = facility({"from_bytes", "from_path", "new", "rgba", "size"});
  catalogue["core:menu"] = facility(
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
       "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
       "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
       "text"});
  catalogue["core:path"] =
      facility({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  catalogue["core:resources"] = facility({"close"});
  catalogue["core:tray"] = facility({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                     "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  catalogue["core:webview"] =
      facility({"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  // The window facility's default set holds its queries and the maximize toggle; commands that
  // change a window must be granted one by one.
  catalogue["core:window"] = facility(
      {"activity_name", "available_monitors", "center", "close", "current_monitor", "cursor_position",
       "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
       "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
       "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
       "set_size", "set_title", "show", "start_dragging", "theme", "title", "unminimize"},
      {"center", "close", "hide", "maximize", "minimize", "set_focus", "set_size", "set_title", "show",
       "start_dragging", "unminimize"});

  // By default a page may only ask for the current link; the other three commands need a grant by
  // name.
  catalogue["deep-link"] = facility({"get_current", "is_registered", "register", "unregister"},
                                    {"is_registered", "register", "unregister"});
  catalogue["notification"] = facility(
      {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
       "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
       "register_listener", "remove_active", "request_permission", "show"});

  Manifest opener = facility({"open_path", "open_url", "reveal_item_in_dir"}, {"open_path"});
  auto url = [](const char* u) { return base::Json{{"url", u}}; };
  // This permission names no command, and it must not: resolve() refuses a permission with both
  // commands and a scope. Its URL list goes into the opener's global scope, which admit() hands
  // over with each admitted opener call.
  Permission default_urls;
  default_urls.identifier = "allow-default-urls";
  default_urls.scope = Scope{{url("mailto:*"), url("tel:*"), url("http://*"), url("https://*")}, {}};
  opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
  // facility() always fills default_set, so the dereference holds. The bare name is looked up in
  // this same manifest, so it must equal the identifier stored above.
  opener.default_set->members.push_back("allow-default-urls");
  catalogue["opener"] = std::move(opener);

  // The self-update facility's page commands: defined, but granted by no capability.
  catalogue["updater"] = facility({"check", "download", "download_and_install", "install"});
  catalogue["window-state"] = facility({"filename", "restore_state", "save_window_state"});
  return catalogue;
}

}  // namespace quarn::permissions
