// The window-state file: what it keeps under the flags, and files that are not ours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "base/json.hpp"
#include "fifo.hpp"
#include "helpers.hpp"
#include "shell/window_state.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using shell::kWindowStateFlags;
using shell::StateFlags;
using shell::WindowGeometry;
using shell::WindowState;
using shell::WindowStates;

// Sets every field the flags can select, so one dropped by a mask shows up as a difference. Two of
// the booleans are false on purpose: a kept false has to stay distinct from a field that was left
// out.
WindowGeometry everything() {
  return {.width = 1280, .height = 820, .x = -40, .y = 25, .maximized = false, .visible = true,
          .decorated = false, .fullscreen = true};
}

class WindowStateFile : public testing::Test {
 protected:
  // The config folder is only named here, not made, so a test can begin with neither file nor
  // folder; write() makes the folder when a test needs a file there.
  void SetUp() override { file = dir / "config" / ".window-state.json"; }
  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  test::TempDir temp;
  // Members are initialised in the order they are declared, so temp has to stay above dir, which
  // copies its path.
  fs::path dir = temp.path(), file;
};

TEST(WindowStateFlags, HaveTheirValuesAndTheMaskLeavesOutVisibility) {
  EXPECT_EQ(StateFlags::SIZE | StateFlags::POSITION | StateFlags::MAXIMIZED | StateFlags::DECORATIONS |
                StateFlags::FULLSCREEN,
            55u);
  // The mask is every flag but visibility: 63 - 8 = 55. The numbers are pinned as well as the
  // names, so renumbering a flag fails here.
  EXPECT_EQ(kWindowStateFlags, 55u);
  EXPECT_EQ(StateFlags::ALL, 63u);
  EXPECT_EQ(StateFlags::VISIBLE, 8u);
  EXPECT_EQ(kWindowStateFlags & StateFlags::VISIBLE, 0u);
}

TEST(WindowStateText, RoundTripsEveryFieldUnderAllFlags) {
  // The second window has a size only; its other fields must come back unset, not as zeros or
  // false.
  WindowStates states{{"main", everything()}, {"child-1f2e", {.width = 640, .height = 480}}};
  auto text = shell::serialize_window_states(states, StateFlags::ALL);
  EXPECT_EQ(shell::parse_window_states(text, StateFlags::ALL), states) << text;
}

TEST(WindowStateText, KeepsOnlyWhatTheFlagsName) {
  struct Case {
    std::uint32_t flags;
    WindowGeometry kept;
  } cases[] = {
      {kWindowStateFlags,
       {.width = 1280, .height = 820, .x = -40, .y = 25, .maximized = false, .decorated = false, .fullscreen = true}},
      {StateFlags::SIZE, {.width = 1280, .height = 820}},
      {StateFlags::POSITION | StateFlags::VISIBLE, {.x = -40, .y = 25, .visible = true}},
      {StateFlags::MAXIMIZED | StateFlags::FULLSCREEN, {.maximized = false, .fullscreen = true}},
      {StateFlags::DECORATIONS, {.decorated = false}},
  };
  for (const auto& c : cases) {
    // Written under the flags, and read under them from a file that holds everything.
    auto written = shell::parse_window_states(shell::serialize_window_states({{"main", everything()}}, c.flags),
                                              StateFlags::ALL);
    // Reading back under ALL hides nothing, so whatever is absent here was left out by the writer.
    // For SIZE that leaves 1280 by 820 and no position or booleans.
    EXPECT_EQ(written, (WindowStates{{"main", c.kept}})) << "flags " << c.flags;
    // The other way round: the text holds every field, so here it is the reader that has to drop
    // them.
    auto read = shell::parse_window_states(shell::serialize_window_states({{"main", everything()}}, StateFlags::ALL),
                                           c.flags);
    EXPECT_EQ(read, (WindowStates{{"main", c.kept}})) << "flags " << c.flags;
  }
  // Under the store's own mask the key itself must be missing from the text, not just ignored on
  // reading.
  auto text = shell::serialize_window_states({{"main", everything()}}, kWindowStateFlags);
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("visible")));
}

TEST(WindowStateText, CorruptOrForeignTextsYieldWhatIsUsable) {
  // An entry with nothing usable yields no window at all, and a value of the wrong type is not
  // converted: "800" is no width and 1 is no boolean. In the last row x is text, so y = 4 goes
  // with it, while the size and fullscreen survive; the unknown theme is ignored and the empty "c"
  // is left out.
  struct Case {
    const char* text;
    WindowStates want;
  } cases[] = {
      {"", {}},
      {"{\"main\":{\"width\":800,", {}},
      {"\xff\xfe{}", {}},
      {"[1,2,3]", {}},
      {"\"main\"", {}},
      {"{\"main\":\"800x600\",\"other\":[800,600]}", {}},
      {"{\"main\":{\"width\":\"800\",\"height\":600,\"maximized\":1,\"decorated\":null}}", {}},
      // A size or position is usable only whole, positive, and within range.
      {"{\"main\":{\"width\":800}}", {}},
      {"{\"main\":{\"width\":-800,\"height\":600}}", {}},
      {"{\"main\":{\"width\":800.5,\"height\":600}}", {}},
      {"{\"main\":{\"x\":99999999999,\"y\":0}}", {}},
      {"{\"main\":{\"width\":800,\"height\":600,\"x\":\"left\",\"y\":4,\"fullscreen\":false,\"theme\":\"dark\"},"
       "\"c\":{}}",
       {{"main", {.width = 800, .height = 600, .fullscreen = false}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::parse_window_states(c.text, StateFlags::ALL), c.want) << c.text;
}

TEST_F(WindowStateFile, AMissingFileStartsEmptyAndSaveMakesItsFolder) {
  auto store = WindowState::create(file);
  EXPECT_FALSE(store->saved("main"));
  auto saved = store->save();
  ASSERT_TRUE(saved) << saved.error();
  // An unreadable file becomes "" through value_or and so fails the comparison, since an empty
  // store is written as "{}".
  EXPECT_EQ(test::read_file(file).value_or(""), "{}");
}

TEST_F(WindowStateFile, IsReadAtCreationWithTheStoresFlags) {
  // The file is written with visibility included, so its absence from the store below comes from
  // the flags used in reading.
  write(shell::serialize_window_states({{"main", everything()}}, StateFlags::ALL));
  auto store = WindowState::create(file);
  ASSERT_TRUE(store->saved("main"));
  EXPECT_EQ(*store->saved("main"), shell::masked(everything(), kWindowStateFlags));
  // Checked on its own too, so the test does not rest on masked() alone.
  EXPECT_FALSE(store->saved("main")->visible);
  EXPECT_FALSE(store->saved("other"));
}

TEST_F(WindowStateFile, ACorruptFileIsIgnoredAndReplacedWhole) {
  // The text breaks off after a complete "main" entry; even so, 900 by 700 is not salvaged from
  // it.
  write("{\"main\":{\"width\":900,\"height\":700},\"broken\":");
  auto store = WindowState::create(file);
  EXPECT_FALSE(store->saved("main"));
  ASSERT_TRUE(store->save());
  auto text = test::read_file(file).value_or("");
  EXPECT_TRUE(base::parse_json(text)) << text;
  EXPECT_EQ(text, "{}");
}

TEST_F(WindowStateFile, AFileThatIsNoSmallRegularFileStartsEmpty) {
  // Well-formed, with a usable entry, but past any size a store of ours reaches.
  write(R"({"main":{"width":900,"height":700},"pad":")" + std::string(std::size_t{1} << 20, 'p') + R"("})");
  // The padding alone is 1 << 20 = 1,048,576 bytes, so it is the file's size, not its content,
  // that makes the store start empty.
  EXPECT_FALSE(WindowState::create(file)->saved("main"));

  fs::remove(file);
  test::make_fifo(file);
  // Opening a FIFO to read normally blocks until a writer comes, so creation is run through a
  // helper that guards against a hang.
  auto store = test::read_without_hanging(file, [&] { return WindowState::create(file); });
  EXPECT_FALSE(store->saved("main"));
  // Saving must put a regular file in the pipe's place, which can then be read back as usual.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(test::read_file(file).value_or(""), "{}");
}

TEST_F(WindowStateFile, KeepsTheUsableEntriesOfAForeignFileAndDropsTheRest) {
  write(R"({"main":{"width":900,"height":700,"visible":true,"skin":"blue"},"notes":"hello"})");
  auto store = WindowState::create(file);
  ASSERT_TRUE(store->save());
  // Visibility falls to the store's flags, skin is unknown and notes is not an object, so only the
  // size is written back, compact and with its keys in alphabetical order.
  EXPECT_EQ(test::read_file(file).value_or(""), R"({"main":{"height":700,"width":900}})");
}

TEST_F(WindowStateFile, ASaveReplacesTheFileAtomically) {
  write("{}");
  // A read-only folder refuses the temporary file: the old file stays as it was.
  fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto store = WindowState::create(file);
  // Root is not held back by permission bits, so the save may succeed there and the refusal checks
  // are skipped.
  bool root = ::geteuid() == 0;
  auto saved = store->save();
  // Permissions are restored before any assertion, because a failing ASSERT returns at once and
  // would leave the folder read-only.
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  if (!root) {
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), testing::HasSubstr(file.string()));
    EXPECT_EQ(test::read_file(file).value_or(""), "{}");
  }
  ASSERT_TRUE(store->save());
  int entries = 0;
  // After a successful save the folder holds the state file alone, with no temporary file left
  // beside it.
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(WindowStateFile, ForThePlatformIsInItsConfigurationFolder) {
  // Only config_dir() matters to this test; the other overrides are there because the interface
  // needs them, and give empty answers or failures.
  struct Dirs final : shell::Platform {
    fs::path config;
    std::shared_ptr<shell::Window> window(const std::string&) override { return nullptr; }
    std::vector<std::shared_ptr<shell::Window>> windows() override { return {}; }
    base::Result<std::shared_ptr<shell::Window>> build_window(shell::WindowSpec) override {
      return base::fail("no windows here");
    }
    void post_ui(std::function<void()>) override {}
    void exit(int) override {}
    void restart() override {}
    base::Result<fs::path> local_data_dir() override { return base::fail("none"); }
    base::Result<fs::path> config_dir() override {
      if (config.empty()) return base::fail("no configuration folder");
      return config;
    }
    base::Result<fs::path> resource_dir() override { return base::fail("none"); }
  } platform;
  auto none = WindowState::for_platform(platform);
  ASSERT_FALSE(none);
  // The platform's own error has to come through unchanged.
  EXPECT_EQ(none.error(), "no configuration folder");
  platform.config = dir / "app.quarn.desktop.staging";
  // The test never makes this folder, so a store must be obtainable before it exists.
  auto store = WindowState::for_platform(platform);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->file(), dir / "app.quarn.desktop.staging" / ".window-state.json");
  EXPECT_EQ((*store)->flags(), 55u);
}

}  // namespace
}  // namespace quarn
