#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/folder_picker.hpp"

namespace quarn::shell {

// Ours: no display, so no picker can be shown.
inline constexpr std::string_view kNoFolderPicker = "No folder picker can be shown on this desktop";

// GTK's native folder chooser. Every GTK call runs in a job handed to `post_ui`, which must run
// it on the UI thread; the choice arrives through the chooser's response signal, so no nested
// main loop runs and the caller's thread is never the one that waits on the dialog. A job that
// is dropped unrun answers kNoFolderPicker.
std::shared_ptr<FolderPicker> make_gtk_folder_picker(std::function<void(std::function<void()>)> post_ui);

}  // namespace quarn::shell
