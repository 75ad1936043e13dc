/*
 * Pins the fixed user agent and page script, and the settings with which the main and child
 * windows are created. The specs are plain values, so the tests read their fields and no window is
 * opened. The main window starts hidden and carries a page load hook; a child window goes through
 * checks shared with other tests.
 */
#include "commands/web_settings.hpp"

#include <gtest/gtest.h>

#include "child_window_checks.hpp"
#include "fakes.hpp"

namespace quarn::commands {
namespace {

TEST(WebSettings, UserAgentIsFixed) {
  EXPECT_EQ(desktop_user_agent(),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15 "
            "QuarnDesktop/0.1.2");
}

// A second transcription, line by line, so a slip in either shows.
TEST(WebSettings, PageBridgeScriptByteForByte) {
  // The script sends https, http, ssh, vscode and cursor addresses to open_external and app paths
  // to open_child_window. "/tasks/7" is such a path, while "//host" is not, because its second
  // character is a slash, and goes to the browser's own window.open.
  const char* lines[] = {
      "(function () {",
      "  function invoke(command, args) {",
      "    window.desktopBridge.core.invoke(command, args).catch(function (error) {",
      "      console.error(\"Quarn desktop open failed:\", error);",
      "    });",
      "  }",
      "  var native = window.open;",
      "  window.open = function (url) {",
      "    var u = url == null ? \"\" : String(url);",
      "    if (window.desktopBridge && window.desktopBridge.core) {",
      "      if (/^(https?|ssh|vscode|cursor):/i.test(u)) {",
      "        invoke(\"open_external\", { url: u });",
      "        return null;",
      "      }",
      "      if (u.charAt(0) === \"/\" && u.charAt(1) !== \"/\") {",
      "        invoke(\"open_child_window\", { path: u });",
      "        return null;",
      "      }",
      "    }",
      "    return native ? native.apply(window, arguments) : null;",
      "  };",
      "})();",
  };
  // The script starts with a line break, and each line, the last one included, ends with one.
  std::string expected = "\n";
  for (const char* line : lines) expected += std::string(line) + "\n";
  EXPECT_EQ(page_bridge_script(), expected);
}

TEST(WebSettings, MainWindowStartsHidden) {
  bool hooked = false;
  auto spec = main_window_spec("https://a.test/desktop", shell::Rgba{30, 30, 30, 255},
                               [&](shell::Window&, shell::PageLoadEvent, const std::string&) { hooked = true; });
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "https://a.test/desktop");
  EXPECT_EQ(spec.title, "Quarn Staging");
  // Both sizes are optional, so they are checked before they are read.
  ASSERT_TRUE(spec.inner_size && spec.min_inner_size);
  EXPECT_EQ(spec.inner_size->width, 1280);
  EXPECT_EQ(spec.inner_size->height, 820);
  EXPECT_EQ(spec.min_inner_size->width, 900);
  EXPECT_EQ(spec.min_inner_size->height, 600);
  EXPECT_FALSE(spec.visible);
  EXPECT_EQ(spec.user_agent, std::string(desktop_user_agent()));
  // Comparing the whole list also shows that no other script is added.
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{std::string(page_bridge_script())});
  // Window and web view get the same colour.
  EXPECT_EQ(spec.window_background, (shell::Rgba{30, 30, 30, 255}));
  EXPECT_EQ(spec.webview_background, (shell::Rgba{30, 30, 30, 255}));
  ASSERT_TRUE(spec.on_page_load);
}

TEST(WebSettings, ChildWindowShownAtOnceWithoutHook) {
  auto spec = child_window_spec("child-1", "https://a.test/x", std::nullopt);
  EXPECT_EQ(spec.label, "child-1");
  test::expect_child_window_spec(spec);
  // Without a saved colour both stay unset, rather than falling back to a default.
  EXPECT_FALSE(spec.window_background);
  EXPECT_FALSE(spec.webview_background);
}

}  // namespace
}  // namespace quarn::commands
