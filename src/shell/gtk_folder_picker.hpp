#pragma once

#include <functional>
#include <memory>

#include "shell/folder_picker.hpp"

namespace quarn::shell {

// GTK's native folder chooser. Every GTK call runs in a job handed to `post_ui`, which must run
// it on the UI thread; the choice arrives through the chooser's response signal, so no nested
// main loop runs and pick_folders returns at once. Without a display, or when the job is dropped
// unrun, the answer is kNoFolderPicker.
std::shared_ptr<FolderPicker> make_gtk_folder_picker(std::function<void(std::function<void()>)> post_ui);

}  // namespace quarn::shell
