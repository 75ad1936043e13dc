#include "local_runner/authorize.hpp"

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "origin/base_url.hpp"

namespace quarn::local_runner {
namespace {

constexpr std::size_t kWorkspaceIdLength = 36;

}  // namespace

bool is_workspace_id_form(std::string_view text) {
  if (text.size() != kWorkspaceIdLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !base::is_ascii_hex(text[i])) return false;
  }
  return true;
}

base::Result<WorkspaceId> authorize(const shell::Window& caller, std::string_view workspace_id) {
  // The base URL comes first so that a broken configuration fails every window alike.
  auto base = base::Url::parse(origin::base_url());
  if (!base) return base::fail(std::move(base.error()));
  if (caller.label() != shell::kMainLabel) return base::fail(kMainWindowOnly);
  // The document's own origin: same-document moves keep it, and a provisional target is not it.
  auto page = base::Url::parse(caller.committed_url());
  if (!page) return base::fail(kMainWindowOnly);
  base::Origin page_origin = page->origin();
  base::Origin base_origin = base->origin();
  // An opaque origin matches nothing, not even a copy of itself.
  if (page_origin.is_opaque() || base_origin.is_opaque() || !(page_origin == base_origin)) {
    return base::fail(kMainWindowOnly);
  }
  if (!is_workspace_id_form(workspace_id)) return base::fail(kInvalidWorkspace);
  return WorkspaceId(std::string(workspace_id));
}

}  // namespace quarn::local_runner
