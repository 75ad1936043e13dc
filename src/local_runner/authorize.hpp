#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/window.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kMainWindowOnly = "Local projects can only be managed from the main Quarn window";
inline constexpr std::string_view kInvalidWorkspace = "Invalid workspace";

// 36 bytes: "-" at 8, 13, 18 and 23, an ASCII hexadecimal digit of either case elsewhere.
bool is_workspace_id_form(std::string_view text);

class WorkspaceId;
base::Result<WorkspaceId> authorize(const shell::Window& caller, std::string_view workspace_id);

// A workspace id that passed `authorize`: only it makes one, so no unchecked page text can
// reach a path. Kept exactly as the page sent it (no trimming, no case change).
class WorkspaceId {
 public:
  const std::string& text() const { return text_; }
  bool operator==(const WorkspaceId&) const = default;

 private:
  explicit WorkspaceId(std::string text) : text_(std::move(text)) {}
  friend base::Result<WorkspaceId> authorize(const shell::Window& caller, std::string_view workspace_id);
  std::string text_;
};

// Admits a call only from the window `main` showing a page of the base URL's origin, and only
// for a workspace id of the workspace-id form, in that order. A base URL that does not parse
// fails every call with the parser's text.
base::Result<WorkspaceId> authorize(const shell::Window& caller, std::string_view workspace_id);

}  // namespace quarn::local_runner
