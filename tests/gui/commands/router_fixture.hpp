#pragma once

// A real platform and page bridge with the command router behind it, for pages that open
// windows and links.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "commands/web_settings.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "manifest/capabilities.hpp"
#include "origin/default_origin.hpp"
#include "permissions/check.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn::commands::router_test {

using gui_test::eval_json;
using gui_test::run_until;

inline std::shared_ptr<shell::GtkPlatform> make_platform(const std::string& identifier) {
  auto made = shell::GtkPlatform::create({identifier, "<!doctype html><html><body>local</body></html>"});
  EXPECT_TRUE(made) << made.error();
  if (!made) return nullptr;
  (*made)->set_run_event_handler([](shell::RunEvent& event) { event.prevent(); });
  return *made;
}

// Attaches the bridge to every web view built from now on.
inline void attach_bridge(shell::GtkPlatform& platform, bridge::Bridge bridge) {
  platform.set_web_view_hook([bridge](WebKitWebView* view, WebKitUserContentManager* manager,
                                      std::shared_ptr<shell::Window> window) mutable {
    bridge.attach(view, manager, std::move(window));
  });
}

// The program's own permission table, for the built-in origin.
inline const permissions::PermissionTable& product_table() {
  static const permissions::PermissionTable table = [] {
    auto built = manifest::permission_table(origin::default_origin());
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return table;
}

// A bridge that keys documents of trusted_origin and judges every call by the real table as if
// it came from the web application's desktop page.
inline bridge::Bridge desktop_bridge(const std::string& trusted_origin) {
  bridge::Bridge bridge;
  bridge.set_decide([](std::string_view key, std::string_view label, std::string_view) {
    return permissions::admit(product_table(), key, label, label, std::string(origin::default_origin()) + "/desktop");
  });
  bridge.set_trusted_origins({trusted_origin});
  return bridge;
}

// Builds the visible main window on url; null (with the failure recorded) when it cannot.
inline std::shared_ptr<shell::Window> build_main_window(shell::GtkPlatform& platform, const std::string& url) {
  auto spec = quarn::commands::main_window_spec(url, std::nullopt, nullptr);
  spec.visible = true;
  auto built = platform.build_window(std::move(spec));
  EXPECT_TRUE(built) << built.error();
  return built ? *built : nullptr;
}

// Starts a page call and waits for its settlement: {"ok": answer} or {"error": text, "type": ...}.
inline base::Json invoke_in_page(shell::Window& window, const std::string& promise_js) {
  static int counter = 0;
  const std::string slot = "window.__routerTest" + std::to_string(++counter);
  auto started = eval_json(window, "(" + promise_js + ").then(function (a) { " + slot +
                                       " = { ok: a === undefined ? 'undefined' : a }; }, function (e) { " + slot +
                                       " = { error: e, type: typeof e }; }); null");
  EXPECT_TRUE(started) << started.error();
  base::Json result;
  EXPECT_TRUE(run_until(
      [&] {
        auto got = eval_json(window, slot + " || null");
        if (!got) return false;
        result = base::Json::parse(*got, nullptr, false);
        return !result.is_null();
      },
      "the settlement of " + promise_js, [&] { return result.dump(); }));
  return result;
}

inline base::Json invoke_command(shell::Window& window, const std::string& name, const base::Json& args) {
  return invoke_in_page(window, "window.desktopBridge.core.invoke(" + base::Json(name).dump() + ", " + args.dump() + ")");
}

inline base::Json ok(base::Json value) { return base::Json{{"ok", std::move(value)}}; }
inline base::Json rejected(const std::string& text) { return base::Json{{"error", text}, {"type", "string"}}; }

// Evaluates script and parses its JSON result.
inline base::Json eval_value(shell::Window& window, const std::string& script) {
  auto got = eval_json(window, script);
  EXPECT_TRUE(got) << got.error();
  return got ? base::Json::parse(*got, nullptr, false) : base::Json();
}

}  // namespace quarn::commands::router_test
