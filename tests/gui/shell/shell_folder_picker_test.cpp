// The desktop's folder picker, driven as a person would: its window is found on the X server by
// its title and worked with the keyboard through xdotool. Runs on an X server of its own
// (support/with_wm.sh), so no other test's window can take the keystrokes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "main_loop.hpp"
#include "shell/gtk_folder_picker.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using gui_test::run_until;

constexpr char kTitle[] = "Source folders";

// Runs xdotool to its end (given up after 10 s, so that an X server that stops answering fails
// the test instead of hanging it) and answers what it printed. The loop is not run meanwhile,
// so the events it sends are handled at the next iteration.
std::string xdotool(std::vector<std::string> args) {
  base::SpawnOptions options;
  options.argv = {"timeout", "10", "xdotool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = base::Stdio::Pipe;
  auto child = base::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  (void)child->wait();
  return out;
}

// The picker's dialog as this process holds it, once it is on screen.
GtkWindow* picker_dialog() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    if (GTK_IS_FILE_CHOOSER(window) && title != nullptr && std::string(title) == kTitle &&
        gtk_widget_get_mapped(GTK_WIDGET(window))) {
      found = window;
    }
  }
  g_list_free(all);
  return found;
}

std::vector<std::string> selected(GtkWindow* dialog) {
  std::vector<std::string> names;
  GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* item = list; item != nullptr; item = item->next) names.emplace_back(static_cast<char*>(item->data));
  g_slist_free_full(list, g_free);
  return names;
}

class FolderPicker : public testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::GtkPlatform::create({"app.quarn.test.picker", "<html></html>"});
    ASSERT_TRUE(made) << made.error();
    platform_ = *made;
    home_ = std::getenv("HOME");
    fs::create_directories(home_ / "alpha");
    fs::create_directories(home_ / "beta");
  }
  void TearDown() override {
    // A dialog left open by a failed test goes, so that the next one finds only its own.
    if (GtkWindow* dialog = picker_dialog()) gtk_widget_destroy(GTK_WIDGET(dialog));
    fs::remove_all(home_ / "alpha");
    fs::remove_all(home_ / "beta");
  }

  // Opens the picker and waits for its window to show on the X server; answers its X id.
  std::string open() {
    platform_->folder_picker()->pick_folders(kTitle, [this](base::Result<shell::ChosenFolders> chosen) {
      answered_on_ = std::this_thread::get_id();
      answer_ = std::move(chosen);
    });
    std::string window;
    EXPECT_TRUE(run_until(
        [&] {
          std::string found = xdotool({"search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"});
          window = found.substr(0, found.find('\n'));
          return !window.empty() && picker_dialog() != nullptr;
        },
        "the picker's window"));
    if (window.empty()) return window;
    GtkWindow* dialog = picker_dialog();
    EXPECT_TRUE(until([&] { xdotool({"windowactivate", window}); }, [&] { return gtk_window_is_active(dialog); },
                      "the picker to take the keyboard"));
    return window;
  }
  // Does `act` again now and then until `done` holds: a keystroke sent while the dialog was
  // still busy may come to nothing, and sending it once more changes nothing once it worked.
  testing::AssertionResult until(const std::function<void()>& act, const std::function<bool()>& done,
                                 const std::string& what) {
    int tries = 0;
    return run_until(
        [&] {
          if (done()) return true;
          if (tries++ % 25 == 0) act();
          return false;
        },
        what, [&] { return seen(); });
  }
  static std::string seen() {
    GtkWindow* dialog = picker_dialog();
    if (dialog == nullptr) return "no picker on screen";
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    std::string text = std::string("active ") + (gtk_window_is_active(dialog) ? "yes" : "no") + ", folder " +
                       (folder ? folder : "(none)") + ", selected " + std::to_string(selected(dialog).size());
    g_free(folder);
    return text;
  }
  bool answered() const { return answer_.has_value(); }

  std::shared_ptr<shell::GtkPlatform> platform_;
  fs::path home_;
  std::optional<base::Result<shell::ChosenFolders>> answer_;
  std::thread::id answered_on_;
};

TEST_F(FolderPicker, OpensUntitledByAnyWindowAndAnswersTheTwoFoldersChosen) {
  ASSERT_FALSE(open().empty());
  GtkWindow* dialog = picker_dialog();
  ASSERT_NE(dialog, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr) << "the picker has no parent window";
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  EXPECT_EQ(filters, nullptr) << "the picker has no filters";
  g_slist_free(filters);
  gchar* start = gtk_file_chooser_get_current_folder(chooser);
  EXPECT_EQ(start, nullptr) << "the picker was given a starting folder: " << (start ? start : "");
  g_free(start);

  // To the home folder, every folder in it (its listing loads in the background), then the
  // accept button's mnemonic.
  auto at_home = [&] {
    gchar* now = gtk_file_chooser_get_current_folder(chooser);
    bool home = now != nullptr && fs::path(now) == home_;
    g_free(now);
    return home;
  };
  ASSERT_TRUE(until([] { xdotool({"key", "alt+Home"}); }, at_home, "the home folder"));
  ASSERT_TRUE(until([] { xdotool({"key", "ctrl+a"}); }, [&] { return selected(dialog).size() == 2; },
                    "both folders selected"));
  ASSERT_TRUE(until([] { xdotool({"key", "alt+o"}); }, [&] { return answered(); }, "the picker's answer"));

  ASSERT_TRUE(*answer_) << answer_->error();
  ASSERT_TRUE(answer_->value());
  EXPECT_EQ(*answer_->value(), (std::vector<fs::path>{home_ / "alpha", home_ / "beta"}));
  EXPECT_EQ(answered_on_, std::this_thread::get_id()) << "the answer comes from the response on the UI thread";
  EXPECT_TRUE(run_until([] { return picker_dialog() == nullptr; }, "the picker to close"));
}

TEST_F(FolderPicker, CancellingAnswersNoChoice) {
  ASSERT_FALSE(open().empty());
  ASSERT_TRUE(until([] { xdotool({"key", "Escape"}); }, [&] { return answered(); }, "the picker's answer"));
  ASSERT_TRUE(*answer_) << answer_->error();
  EXPECT_FALSE(answer_->value()) << "a cancel is no choice";
  EXPECT_TRUE(run_until([] { return picker_dialog() == nullptr; }, "the picker to close"));
}

TEST_F(FolderPicker, AJobThatNeverRunsAnswersThatNoPickerCouldBeShown) {
  std::optional<base::Result<shell::ChosenFolders>> answer;
  // A UI thread that drops what is posted to it, as a loop that has ended does.
  auto picker = shell::make_gtk_folder_picker([](std::function<void()>) {});
  picker->pick_folders(kTitle, [&](base::Result<shell::ChosenFolders> chosen) { answer = std::move(chosen); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "No folder picker can be shown on this desktop");
}

}  // namespace
}  // namespace quarn
