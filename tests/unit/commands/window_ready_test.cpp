/*
 * Tests what happens when a page reports its background colour: the text is parsed, stored in a
 * small file in the data directory, painted on the open windows, and, if the main window reported,
 * that window is shown. The LaunchReveal state lets this happen once per process, and a finished
 * page load is a second way to trigger it. The fixture uses a fake platform with a main and a
 * child window and a temporary data directory, so a test can spoil one part, such as the directory
 * or a window, and see that the others still work.
 */
#include "commands/window_ready.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "fifo.hpp"

namespace quarn::commands {
namespace {

using test::FakePlatform;
using test::FakeWindow;

std::string read(const std::filesystem::path& path) {
  // Read as bytes so that spaces and line ends compare exactly. A file that cannot be opened reads
  // as empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(path, std::ios::binary) << text;
}

struct ParseCase {
  const char* text;
  std::optional<shell::Rgba> want;
};

TEST(ParseHex, AcceptsSevenByteColourTextsOnly) {
  // Space around the text is trimmed first, Unicode space such as U+3000 included; what is left
  // must be "#" and six hex digits. "#ff8000" gives 255, 128, 0 with alpha 255. "#+12345" has the
  // right length, but a sign is no digit, and the byte 0xff in front is not space.
  const ParseCase cases[] = {
      {"#1e1e1e", shell::Rgba{0x1e, 0x1e, 0x1e, 255}},
      {" #1E1E1E \n", shell::Rgba{0x1e, 0x1e, 0x1e, 255}},
      {"\u3000#aBcDeF\u2028", shell::Rgba{0xab, 0xcd, 0xef, 255}},
      {"#000000", shell::Rgba{0, 0, 0, 255}},
      {"#ff8000", shell::Rgba{0xff, 0x80, 0x00, 255}},
      {"#abc", std::nullopt},
      {"abcdef", std::nullopt},
      {"#abcdefff", std::nullopt},
      {"#12345g", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"# 12345", std::nullopt},
      {"#+12345", std::nullopt},
      {"##12345", std::nullopt},
      {"\xff#123456", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hex(c.text), c.want) << "'" << c.text << "'";
  }
}

class WindowReady : public ::testing::Test {
 protected:
  WindowReady() : platform(std::make_shared<FakePlatform>()), app(platform) {
    app.manage(std::make_shared<LaunchReveal>());
    // Neither folder is created here, so storing a colour has to create them.
    platform->data_dir = dir.path() / "data" / "app";
    main = platform->add("main");
    child = platform->add("child-1f");
  }
  std::filesystem::path file() const { return *platform->data_dir / "window-background"; }

  test::TempDir dir;
  std::shared_ptr<FakePlatform> platform;
  shell::App app;
  std::shared_ptr<FakeWindow> main, child;
};

TEST_F(WindowReady, StoresTheNormalisedColourPaintsEveryWindowAndReveals) {
  ASSERT_TRUE(desktop_window_ready(app, main, " #1E1E1E\n"));
  EXPECT_EQ(read(file()), "#1e1e1e");
  const shell::Rgba want{0x1e, 0x1e, 0x1e, 255};
  for (auto* w : {main.get(), child.get()}) {
    ASSERT_EQ(w->backgrounds.size(), 1u) << w->label();
    // Each entry is a pair of colours, and both must be the reported one.
    EXPECT_EQ(w->backgrounds[0].first, want);
    EXPECT_EQ(w->backgrounds[0].second, want);
  }
  EXPECT_EQ(main->shows, 1);
  EXPECT_EQ(main->focus_requests, 1);
  EXPECT_EQ(saved_background(app), want);
}

TEST_F(WindowReady, LeavesAFileWithTheSameColourAlone) {
  write(file(), " #1e1e1e\n");
  struct stat before {};
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  ASSERT_TRUE(desktop_window_ready(app, main, "#1E1E1E"));
  EXPECT_EQ(read(file()), " #1e1e1e\n");
  struct stat after {};
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  // A file put in place by renaming would have another inode, so an equal number shows that the
  // old file was kept.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(WindowReady, ReplacesAnotherColourAndLeavesNoTemporaryFile) {
  write(file(), "#000000");
  ASSERT_TRUE(desktop_window_ready(app, child, "#FFFFFF"));
  EXPECT_EQ(read(file()), "#ffffff");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Listing the whole directory also catches a temporary file under whatever name.
  EXPECT_EQ(names, std::vector<std::string>{"window-background"});
}

TEST_F(WindowReady, RejectsAnInvalidColourWithoutStoringPaintingOrRevealing) {
  // Empty text is an invalid colour, unlike an absent one, which is accepted and only reveals.
  for (const char* bad : {"#abc", "abcdef", "#abcdefff", "#12345g", ""}) {
    auto answer = desktop_window_ready(app, main, std::string(bad));
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error(), "background must be #rrggbb");
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(main->backgrounds.empty());
  EXPECT_EQ(main->shows, 0);
  EXPECT_TRUE(app.state<LaunchReveal>().pending.load());
}

TEST_F(WindowReady, AChildWindowStoresAndPaintsButNeverReveals) {
  ASSERT_TRUE(desktop_window_ready(app, child, std::nullopt));
  EXPECT_EQ(main->shows, 0);
  ASSERT_TRUE(desktop_window_ready(app, child, "#102030"));
  EXPECT_EQ(read(file()), "#102030");
  // One, not two: the first report had no colour and painted nothing.
  EXPECT_EQ(main->backgrounds.size(), 1u);
  EXPECT_EQ(main->shows, 0);
  EXPECT_TRUE(app.state<LaunchReveal>().pending.load());
}

TEST_F(WindowReady, RevealsOncePerProcess) {
  ASSERT_TRUE(desktop_window_ready(app, main, std::nullopt));
  ASSERT_TRUE(desktop_window_ready(app, main, std::nullopt));
  reveal(app);
  EXPECT_EQ(main->shows, 1);
  EXPECT_EQ(child->shows, 0);
}

TEST_F(WindowReady, ARevealWithoutAMainWindowIsSpent) {
  platform->remove("main");
  reveal(app);
  // The one chance is used up even though there was no window to show, so a main window added
  // later stays hidden.
  EXPECT_FALSE(app.state<LaunchReveal>().pending.load());
  auto again = platform->add("main");
  reveal(app);
  EXPECT_EQ(again->shows, 0);
}

TEST_F(WindowReady, AWindowThatRefusesItsColourDoesNotStopTheOthers) {
  // The main window refuses the colour, yet the child is still painted and the main window still
  // shown.
  main->refuse_background = true;
  ASSERT_TRUE(desktop_window_ready(app, main, "#334455"));
  EXPECT_EQ(child->backgrounds.size(), 1u);
  EXPECT_EQ(main->shows, 1);
}

TEST_F(WindowReady, AnUnwritableDataDirectoryStillPaintsAndAnswers) {
  // A plain file where a directory is needed makes creating the directory fail, whatever rights
  // the test runs with.
  write(dir.path() / "blocker", "not a directory");
  platform->data_dir = dir.path() / "blocker" / "app";
  ASSERT_TRUE(desktop_window_ready(app, main, "#334455"));
  EXPECT_EQ(child->backgrounds.size(), 1u);
  EXPECT_EQ(saved_background(app), std::nullopt);
}

TEST_F(WindowReady, WithoutADataDirectoryNothingIsStored) {
  platform->data_dir.reset();
  EXPECT_EQ(background_path(app), std::nullopt);
  ASSERT_TRUE(desktop_window_ready(app, main, "#334455"));
  EXPECT_EQ(child->backgrounds.size(), 1u);
  EXPECT_EQ(saved_background(app), std::nullopt);
}

TEST_F(WindowReady, SavedBackgroundAcceptsAHandWrittenFileAndRefusesOthers) {
  EXPECT_EQ(saved_background(app), std::nullopt);  // no file yet
  write(file(), "\t#A0B0C0 \n");
  EXPECT_EQ(saved_background(app), (shell::Rgba{0xa0, 0xb0, 0xc0, 255}));
  write(file(), "#a0b0c0 extra");
  EXPECT_EQ(saved_background(app), std::nullopt);
  // Bytes that are not UTF-8 count as no colour instead of raising an error.
  write(file(), "\xff\xfe");
  EXPECT_EQ(saved_background(app), std::nullopt);
}

TEST_F(WindowReady, AColourFileThatIsNoSmallRegularFileCountsAsAbsent) {
  // Valid once trimmed, but far larger than any colour file.
  write(file(), "#a0b0c0" + std::string(8192, ' '));
  EXPECT_EQ(saved_background(app), std::nullopt);

  std::filesystem::remove(file());
  test::make_fifo(file());
  // Opening a FIFO for reading normally blocks until someone writes, so the call runs inside a
  // helper that keeps the test from hanging.
  EXPECT_EQ(test::read_without_hanging(file(), [&] { return saved_background(app); }), std::nullopt);
  // The report of a colour puts a file in the FIFO's place.
  EXPECT_TRUE(test::read_without_hanging(file(), [&] { return desktop_window_ready(app, main, "#334455"); }));
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  EXPECT_EQ(read(file()), "#334455");
}

TEST_F(WindowReady, AFinishedPageLoadRevealsLater) {
  on_main_page_load(app, shell::PageLoadEvent::Finished);
  // The window is not shown within the call itself but some time after it, so the test waits for
  // the count to change.
  EXPECT_TRUE(platform->wait_for([&] { return main->shows == 1; }))
      << "shows " << main->shows << ", posted " << platform->posted;
  EXPECT_EQ(main->focus_requests, 1);
}

}  // namespace
}  // namespace quarn::commands
