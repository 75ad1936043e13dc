#include "shell/rendering_path.hpp"

#include <cstdlib>
#include <system_error>

namespace quarn::shell {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";
constexpr const char* kDriDirectory = "/dev/dri";
constexpr const char* kNoVendorFile = "/dev/null";

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

RenderingPath choose_rendering_path(bool render_node, const EnvironmentLookup& environment) {
  // Set at all, even to "0", the variable is the user's word, and WebKit reads it itself.
  for (auto variable : {kDisableCompositingVariable, kForceCompositingVariable}) {
    if (environment(variable)) return RenderingPath::EngineDefault;
  }
  return render_node ? RenderingPath::EngineDefault : RenderingPath::NonComposited;
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kRenderNodePrefix)) return true;
  }
  return false;
}

DisplayKind default_display_kind() { return display_kind(gdk_display_get_default()); }

bool default_display_is_x11() { return default_display_kind() == DisplayKind::X11; }

RenderingPath machine_rendering_path() {
  return choose_rendering_path(has_render_node(kDriDirectory), process_environment);
}

bool web_context_without_egl(RenderingPath path, DisplayKind display, const EnvironmentLookup& environment) {
  if (path != RenderingPath::NonComposited || display == DisplayKind::Other) return false;
  return !environment(kEglVendorFilesVariable) && !environment(kEglVendorDirsVariable);
}

bool web_context_without_egl(RenderingPath path) {
  return web_context_without_egl(path, default_display_kind(), process_environment);
}

// A variable added last and taken away again: glibc's first setenv copies the environment
// into a new array and leaves the old one as it was, and taking away the last entry moves no
// other, so a getenv on another thread meanwhile reads either array whole.
EglHidden::EglHidden(bool hide) : hidden_(hide) {
  // A file that describes no vendor: EGL has none to load.
  if (hidden_) setenv(std::string(kEglVendorFilesVariable).c_str(), kNoVendorFile, 1);
}

EglHidden::~EglHidden() {
  if (hidden_) unsetenv(std::string(kEglVendorFilesVariable).c_str());
}

}  // namespace quarn::shell
