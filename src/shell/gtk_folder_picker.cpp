#include "shell/gtk_folder_picker.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "base/glib_holders.hpp"
#include "base/guarded.hpp"

namespace quarn::shell {
namespace {

// Answers `done` exactly once; one that is dropped unanswered (its job never ran, or GTK let go
// of the dialog without a response) says that no picker could be shown.
class Answer {
 public:
  explicit Answer(FolderPicker::Done done) : done_(std::move(done)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { give(base::fail(kNoFolderPicker)); }

  void give(base::Result<ChosenFolders> result) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    base::guarded("shell: the folder picker's callback", [&] { done(std::move(result)); });
  }

 private:
  FolderPicker::Done done_;
};

ChosenFolders chosen_in(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> folders;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  // File names in the file system's own bytes, so that a name which is not UTF-8 stays as it is.
  for (GSList* item = names; item != nullptr; item = item->next) {
    folders.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return folders;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  // An answer not given here is given with the dialog's end.
  base::guarded("shell: the folder picker's response", [&] {
    answer->give(response == GTK_RESPONSE_ACCEPT ? chosen_in(GTK_FILE_CHOOSER(dialog)) : ChosenFolders());
  });
  // The reference made with the dialog: the dialog holds the answer as signal data, so its end
  // also frees the answer.
  base::GRef<GtkNativeDialog>::adopt(dialog);
}

void free_answer(gpointer data, GClosure*) { delete static_cast<Answer*>(data); }

void open_on_ui(const std::string& title, std::unique_ptr<Answer> answer) {
  if (gdk_display_get_default() == nullptr) return;  // the answer says no picker
  // No parent, no starting folder, no filters: the chooser's own defaults stand.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (dialog == nullptr) return;
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), answer.release(), free_answer, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(std::function<void(std::function<void()>)> post_ui) : post_ui_(std::move(post_ui)) {}

  void pick_folders(const std::string& title, Done done) override {
    // Shared so that the posted job stays copyable; whoever drops the last reference unanswered
    // answers that no picker could be shown.
    auto answer = std::make_shared<std::unique_ptr<Answer>>(std::make_unique<Answer>(std::move(done)));
    post_ui_([title, answer] { open_on_ui(title, std::move(*answer)); });
  }

 private:
  std::function<void(std::function<void()>)> post_ui_;
};

}  // namespace

std::shared_ptr<FolderPicker> make_gtk_folder_picker(std::function<void(std::function<void()>)> post_ui) {
  return std::make_shared<GtkFolderPicker>(std::move(post_ui));
}

}  // namespace quarn::shell
