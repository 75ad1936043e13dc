#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <string_view>

#include "base/result.hpp"

namespace quarn::shell {

// Ours: what a caller answers when no folder picker can be shown.
inline constexpr std::string_view kNoFolderPicker = "No folder picker can be shown on this desktop";

// The folders the user chose, in the picker's order, as the file system names them (raw bytes);
// nullopt when the user cancelled.
using ChosenFolders = std::optional<std::vector<std::filesystem::path>>;

// A native picker of several folders at once.
class FolderPicker {
 public:
  using Done = std::function<void(base::Result<ChosenFolders>)>;
  virtual ~FolderPicker() = default;
  // Opens a picker titled `title` with no parent window, no starting folder and no filters, and
  // returns at once. `done` runs exactly once, on any thread: with the choice when the picker
  // closes, or with an error text when no picker could be shown.
  virtual void pick_folders(const std::string& title, Done done) = 0;
};

}  // namespace quarn::shell
