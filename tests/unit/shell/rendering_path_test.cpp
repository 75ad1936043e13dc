// The rendering path: the machine's render node against what the user set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <stdlib.h>

#include "helpers.hpp"
#include "shell/rendering_path.hpp"

namespace quarn {
namespace {

using shell::RenderingPath;

// The returned lookup holds the map by reference, so the map must outlive it; the tests pass the
// environment of a table row that is still in scope. An absent name gives nullopt, while a name
// set to "" gives an empty string, a difference the EGL cases below depend on.
shell::EnvironmentLookup lookup_in(const std::map<std::string, std::string>& environment) {
  return [&environment](std::string_view name) -> std::optional<std::string> {
    auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

struct Case {
  const char* what;
  bool render_node;
  std::map<std::string, std::string> environment;
  RenderingPath expected;
};

TEST(RenderingPath, RenderNodeAgainstTheUsersChoice) {
  // Without a render node the answer is NonComposited unless one of the two compositing variables
  // is present. Presence decides, not the value: WEBKIT_DISABLE_COMPOSITING_MODE gives
  // EngineDefault both as "0" and as "1". With a render node the variables change nothing.
  const Case cases[] = {
      {"render node", true, {}, RenderingPath::EngineDefault},
      {"no render node", false, {}, RenderingPath::NonComposited},
      {"no render node, compositing kept on", false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
       RenderingPath::EngineDefault},
      {"no render node, compositing off", false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       RenderingPath::EngineDefault},
      {"no render node, compositing forced", false, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       RenderingPath::EngineDefault},
      {"render node, compositing off", true, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       RenderingPath::EngineDefault},
      {"no render node, an unrelated variable", false, {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       RenderingPath::NonComposited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::choose_rendering_path(c.render_node, lookup_in(c.environment)), c.expected) << c.what;
  }
}

TEST(RenderingPath, OnlyTheNonCompositedPathOnX11OrWaylandMakesItsContextWithoutEgl) {
  using shell::DisplayKind;
  // True needs three things together: the non-composited path, X11 or Wayland, and neither vendor
  // variable set. Each false row breaks just one of them, so a failure points at the condition
  // that was lost. The last row sets the variable to "", which still counts as the user's choice.
  const struct {
    const char* what;
    RenderingPath path;
    DisplayKind display;
    std::map<std::string, std::string> environment;
    bool expected;
  } cases[] = {
      {"non-composited on X11", RenderingPath::NonComposited, DisplayKind::X11, {}, true},
      {"non-composited on Wayland", RenderingPath::NonComposited, DisplayKind::Wayland, {}, true},
      {"the engine's default on X11", RenderingPath::EngineDefault, DisplayKind::X11, {}, false},
      {"the engine's default on Wayland", RenderingPath::EngineDefault, DisplayKind::Wayland, {}, false},
      {"non-composited elsewhere", RenderingPath::NonComposited, DisplayKind::Other, {}, false},
      {"the user's vendor files", RenderingPath::NonComposited, DisplayKind::X11,
       {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/a.json"}}, false},
      {"the user's vendor folders", RenderingPath::NonComposited, DisplayKind::Wayland,
       {{"__EGL_VENDOR_LIBRARY_DIRS", "/egl"}}, false},
      {"an empty vendor list of the user's", RenderingPath::NonComposited, DisplayKind::X11,
       {{"__EGL_VENDOR_LIBRARY_FILENAMES", ""}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::web_context_without_egl(c.path, c.display, lookup_in(c.environment)), c.expected) << c.what;
  }
}

TEST(RenderingPath, EglIsHiddenOnlyWhileTheGuardLives) {
  // Checked first because the guard is judged by this variable: were it already set by whoever
  // runs the tests, the nullptr checks below would say nothing about the guard.
  ASSERT_EQ(getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
  {
    // A guard made with false must leave the environment alone while it lives.
    shell::EglHidden kept(false);
    EXPECT_EQ(getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
  }
  {
    shell::EglHidden hidden(true);
    const char* value = getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "/dev/null");
  }
  // The variable must be gone again, not merely blank: getenv would return a pointer to "" for a
  // blank one, and this would fail.
  EXPECT_EQ(getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
}

TEST(RenderingPath, OnlyARenderNodeCounts) {
  test::TempDir temp;
  const std::filesystem::path& dri = temp.path();
  EXPECT_FALSE(shell::has_render_node(dri)) << "empty";
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // next check looks.
  std::ofstream(dri / "card0").put('\n');
  EXPECT_FALSE(shell::has_render_node(dri)) << "a card without a render node";
  // A plain file is enough here, as the name decides: renderD128 counts where card0 did not.
  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(shell::has_render_node(dri));
  // A folder that does not exist is answered with false, the same as an empty one.
  EXPECT_FALSE(shell::has_render_node(dri / "missing"));
}

}  // namespace
}  // namespace quarn
