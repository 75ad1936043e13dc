#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::shell {

// How web views draw. With a GPU render node WebKit composites through it (its own default);
// without one it would composite through software GL, slower to start and larger than drawing
// without compositing.
enum class RenderingPath {
  EngineDefault,  // WebKit decides, from its own environment variables if the user set any
  NonComposited,  // hardware acceleration policy "never" on every web view
};

// The environment variables through which a user chooses WebKit's compositing themselves.
inline constexpr std::string_view kDisableCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr std::string_view kForceCompositingVariable = "WEBKIT_FORCE_COMPOSITING_MODE";

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// A user's choice wins; otherwise the engine's default where a render node exists, and the
// non-composited path where none does.
RenderingPath choose_rendering_path(bool render_node, const EnvironmentLookup& environment);

// Whether dri (normally /dev/dri) holds a render node (renderD*).
bool has_render_node(const std::filesystem::path& dri);

// The choice for this process: its environment and /dev/dri.
RenderingPath machine_rendering_path();

}  // namespace quarn::shell
