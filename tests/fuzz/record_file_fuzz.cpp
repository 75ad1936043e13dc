// The reader of files that someone else can write. The first byte picks what stands at the
// path: 'r' a regular file of the rest, 'l' a link to one, 'f' a FIFO, 'z' a link to /dev/zero,
// 'd' a folder, 'o' the rest padded to just under, at or just over the record limit (by the
// second byte); the second byte is also the limit given to read_regular_file. Only a regular
// file within the limit is read, and then byte for byte; nothing else is, and no read waits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "fuzz_check.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

struct Dir : FuzzFolder {
  Dir() : FuzzFolder("/tmp/quarn-fuzz-record-file-XXXXXX") {}
  void clear() const {
    for (const char* name : {"record", "target"}) {
      std::error_code ignored;
      fs::remove_all(path / name, ignored);
    }
  }
  void write(const char* name, std::string_view bytes) const {
    int fd = ::open((path / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(base::write_all(fd, bytes) == 0);
    ::close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  if (size < 2) return 0;
  const char kind = static_cast<char>(data[0]);
  const std::size_t limit = data[1];
  std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const fs::path record = dir.path / "record";
  dir.clear();
  bool regular = true;
  switch (kind) {
    case 'r':
      dir.write("record", bytes);
      break;
    case 'l':
      dir.write("target", bytes);
      fs::create_symlink(dir.path / "target", record);
      break;
    case 'o': {
      const std::size_t want = base::kRecordLimit - 1 + limit % 3;
      if (bytes.empty()) bytes = " ";
      while (bytes.size() < want) bytes += bytes.substr(0, want - bytes.size());
      dir.write("record", bytes);
      break;
    }
    case 'f':
      FUZZ_CHECK(::mkfifo(record.c_str(), 0600) == 0);
      regular = false;
      break;
    case 'z':
      fs::create_symlink("/dev/zero", record);
      regular = false;
      break;
    case 'd':
      fs::create_directory(record);
      regular = false;
      break;
    default:
      return 0;
  }

  auto bounded = base::read_regular_file(record, limit);
  FUZZ_CHECK(bounded.has_value() == (regular && bytes.size() <= limit));
  if (bounded) FUZZ_CHECK(*bounded == bytes);

  auto read = base::read_record_file(record);
  FUZZ_CHECK(read.has_value() == (regular && bytes.size() <= base::kRecordLimit));
  if (read) {
    FUZZ_CHECK(*read == bytes);
  } else if (regular) {
    FUZZ_CHECK(read.error() == "File too large");
  } else {
    FUZZ_CHECK(read.error() == (kind == 'd' ? "Is a directory" : "Invalid argument"));
  }
  return 0;
}
