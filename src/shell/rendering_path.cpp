#include "shell/rendering_path.hpp"

#include <cstdlib>
#include <system_error>

namespace quarn::shell {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";
constexpr const char* kDriDirectory = "/dev/dri";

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

RenderingPath machine_rendering_path() {
  return choose_rendering_path(has_render_node(kDriDirectory), [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace quarn::shell
