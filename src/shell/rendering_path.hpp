#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gdk_display.hpp"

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

// The variables through which libglvnd's EGL finds its vendors (the drivers).
inline constexpr std::string_view kEglVendorFilesVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
inline constexpr std::string_view kEglVendorDirsVariable = "__EGL_VENDOR_LIBRARY_DIRS";

// Whether the UI process makes its web context without EGL: on the non-composited path on X11
// and on Wayland (GTK 3 draws its windows there without EGL), unless the user pointed EGL at
// vendors themselves. Elsewhere the UI process composites or its display may need EGL.
bool web_context_without_egl(RenderingPath path, DisplayKind display, const EnvironmentLookup& environment);

// The same for this process: GDK's default display and its environment.
bool web_context_without_egl(RenderingPath path);

// The kind of GDK's default display (Other when none is open).
DisplayKind default_display_kind();

// Whether GDK's default display is an X11 one.
bool default_display_is_x11();

// While it lives, EGL made for the first time in this process finds no vendor. WebKit opens
// its UI process's EGL display once, when the first web context is made, and only composited
// drawing uses it; without a GPU that display is Mesa's software renderer, tens of
// milliseconds on the way to the first page and some 20 MB. libglvnd reads its vendor list
// once, at the first EGL call, so the UI process keeps none, while the web processes, started
// later and drawing with EGL, no longer see the variable. To be made and ended on the UI
// thread around the context's construction, and nowhere else.
class EglHidden {
 public:
  explicit EglHidden(bool hide);
  ~EglHidden();
  EglHidden(const EglHidden&) = delete;
  EglHidden& operator=(const EglHidden&) = delete;

 private:
  bool hidden_;
};

}  // namespace quarn::shell
