/*
 * Checks atomic writing and bounded reading of files against a real temporary folder, plus the
 * program's own argument list. The fixture pins the umask to a known value and puts the old one
 * back; the read suites reuse it for its folder. Write cases inspect the result from outside, by
 * mode, contents and folder listing, so a leftover temporary file would show. Read cases set
 * regular files beside a FIFO, an endless device, a huge file and folders, where a careless read
 * would hang or grow.
 */
#include "base/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fifo.hpp"
#include "helpers.hpp"

namespace fs = std::filesystem;
using quarn::base::read_regular_file;
using quarn::base::own_arguments;
using quarn::base::Umask;
using quarn::base::write_file_atomically;

namespace {

// Hidden names are included but not . and .., so a temporary file left behind would be listed. The
// iterator gives no fixed order, so the comparisons here are kept to folders with one entry.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A path that cannot
// be examined gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class WriteFileAtomically : public testing::Test {
 protected:
  void TearDown() override { ::umask(saved_umask_); }
  const fs::path& dir() const { return temp_.path(); }

 private:
  quarn::test::TempDir temp_;
  // The umask can only be read by setting it, so this one call both sets 022 and keeps the old
  // value. The mask belongs to the whole process, so without TearDown it would reach later tests.
  mode_t saved_umask_ = ::umask(022);
};

TEST_F(WriteFileAtomically, GivesTheFileItsModeWithOrWithoutTheUmask) {
  struct Case {
    mode_t mode;
    Umask rule;
    mode_t umask;
    mode_t expected;
  };
  // With the umask applied the result is mode & ~umask: 0666 under 022 gives 0644, under 077 it
  // gives 0600. Ignored, 0644 stays 0644 even under 077, where applying it would give 0600.
  for (const Case& c : {Case{0600, Umask::applies, 022, 0600}, Case{0666, Umask::applies, 022, 0644},
                        Case{0666, Umask::applies, 077, 0600}, Case{0644, Umask::ignored, 077, 0644},
                        Case{0644, Umask::ignored, 022, 0644}}) {
    ::umask(c.umask);
    auto path = dir() / "file";
    // Each round starts without the file, so its mode cannot come from the round before.
    fs::remove(path);
    auto written = write_file_atomically(path, "text", c.mode, c.rule);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(path), c.expected) << std::oct << "mode " << c.mode << " umask " << c.umask;
    EXPECT_EQ(quarn::test::read_file(path).value_or(""), "text");
  }
}

TEST_F(WriteFileAtomically, ReplacesAnExistingFileWholeAndLeavesNothingBeside) {
  auto path = dir() / "state.json";
  std::ofstream(path) << "the old and longer contents";
  // Opened before the write, so it holds the old file itself and not just the name. Overwriting in
  // place would change what it reads.
  std::ifstream old_reader(path, std::ios::binary);
  ASSERT_TRUE(write_file_atomically(path, "new", 0600));
  EXPECT_EQ(quarn::test::read_file(path).value_or(""), "new");
  // A reader that opened the old file keeps seeing it whole.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>()),
            "the old and longer contents");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"state.json"});
}

TEST_F(WriteFileAtomically, CreatesMissingFoldersAndWritesEmptyContents) {
  // Neither a nor a/b exists yet, so the write has to make both levels.
  auto path = dir() / "a/b/empty";
  ASSERT_TRUE(write_file_atomically(path, "", 0600));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(names_in(dir() / "a/b"), std::vector<std::string>{"empty"});
}

TEST_F(WriteFileAtomically, FailsWithThePathAndTheSystemTextAndLeavesNoTemporaryFile) {
  // A folder where the file should go cannot be renamed over, even by root.
  auto path = dir() / "taken";
  fs::create_directory(path);
  auto written = write_file_atomically(path, "text", 0644, Umask::ignored);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), path.string() + ": Is a directory");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(fs::is_empty(path));

  // A file where a parent folder should be.
  std::ofstream(dir() / "plain") << "kept";
  auto under = dir() / "plain/child";
  auto refused = write_file_atomically(under, "text", 0600);
  ASSERT_FALSE(refused);
  // The error names the target that was asked for, not the parent that is in the way.
  EXPECT_EQ(refused.error(), under.string() + ": Not a directory");
  EXPECT_EQ(quarn::test::read_file(dir() / "plain").value_or(""), "kept");
}

// Reads go through the same temporary folder.
class ReadRegularFile : public WriteFileAtomically {};

TEST_F(ReadRegularFile, TakesARegularFileUpToTheLimitWhole) {
  constexpr std::size_t kLimit = 64;
  struct Case {
    std::size_t size;
    bool taken;
  };
  // The limit is inclusive: 64 bytes are taken and 65 are not. A refused file gives nothing, not
  // its first 64 bytes.
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{kLimit - 1, true}, Case{kLimit, true}, Case{kLimit + 1, false},
                        Case{10 * kLimit, false}}) {
    auto path = dir() / "file";
    std::string text(c.size, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 256);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto read = read_regular_file(path, kLimit);
    if (c.taken) {
      ASSERT_TRUE(read) << c.size << " bytes";
      EXPECT_TRUE(*read == text) << c.size << " bytes";
    } else {
      EXPECT_FALSE(read) << c.size << " bytes";
    }
  }
  // A link to a regular file is followed.
  fs::create_symlink(dir() / "file", dir() / "link");
  // The last round left 640 bytes, over the limit, so the target is cut down to 6 before it is
  // read through the link.
  std::ofstream(dir() / "file", std::ios::trunc) << "linked";
  EXPECT_EQ(read_regular_file(dir() / "link", kLimit), "linked");
}

TEST_F(ReadRegularFile, AnythingElseIsAbsentAndNeverBlocksOrGrows) {
  auto fifo = dir() / "fifo";
  quarn::test::make_fifo(fifo);
  // Opening a FIFO for reading normally blocks until a writer appears, hence the helper around the
  // call.
  EXPECT_EQ(quarn::test::read_without_hanging(fifo, [&] { return read_regular_file(fifo, 64); }), std::nullopt);

  // Endless, and a huge file that costs nothing on disk.
  fs::create_symlink("/dev/zero", dir() / "zero");
  EXPECT_EQ(read_regular_file(dir() / "zero", 64), std::nullopt);
  auto huge = dir() / "huge";
  std::ofstream(huge).close();
  fs::resize_file(huge, std::uintmax_t{1536} << 20);
  EXPECT_EQ(read_regular_file(huge, 64), std::nullopt);

  fs::create_directory(dir() / "folder");
  EXPECT_EQ(read_regular_file(dir() / "folder", 64), std::nullopt);
  EXPECT_EQ(read_regular_file(dir() / "missing", 64), std::nullopt);
}

TEST_F(ReadRegularFile, ARecordHoldsUpToOneMebibyteAndAnythingElseIsNamed) {
  using quarn::base::kRecordLimit;
  std::ofstream(dir() / "full", std::ios::binary) << std::string(kRecordLimit, 'r');
  std::ofstream(dir() / "over", std::ios::binary) << std::string(kRecordLimit + 1, 'r');
  quarn::test::make_fifo(dir() / "fifo");
  fs::create_symlink("/dev/zero", dir() / "zero");
  EXPECT_EQ(quarn::base::read_record_file(dir() / "full").value_or("").size(), kRecordLimit);
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"over", "File too large"}, {"fifo", "Invalid argument"},          {"zero", "Invalid argument"},
      {".", "Is a directory"},    {"missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto read = quarn::test::read_without_hanging(dir() / "fifo", [&] { return quarn::base::read_record_file(dir() / c.name); });
    // A read that wrongly succeeds becomes "(read)", so it fails the comparison with a readable
    // message.
    EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.name;
  }
}

using ReadFile = WriteFileAtomically;

TEST_F(ReadFile, ReadsEveryByteAndNamesTheSystemsReasonOtherwise) {
  // Longer than one read, with NUL bytes inside.
  std::string bytes(40000, 'x');
  bytes[3] = '\0';
  // A NUL as the very last byte would be lost by a reader that treats the contents as a C string.
  bytes[39999] = '\0';
  std::ofstream(dir() / "data", std::ios::binary) << bytes;
  auto read = quarn::base::read_file(dir() / "data");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, bytes);

  std::ofstream(dir() / "empty").close();
  EXPECT_EQ(quarn::base::read_file(dir() / "empty"), std::string());

  auto missing = quarn::base::read_file(dir() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = quarn::base::read_file(dir());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(OwnArguments, StartWithTheProgramAsItWasStarted) {
  auto args = own_arguments();
  ASSERT_TRUE(args) << args.error();
  ASSERT_FALSE(args->empty());
  // Just the last path component is compared, as the folder depends on how the test was started.
  EXPECT_EQ(fs::path(args->front()).filename(), "base_files_test");
}

}  // namespace
