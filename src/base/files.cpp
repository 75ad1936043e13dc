#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace quarn::base {
namespace {

// Leftovers of a crashed writer with a reused process id only cost another try each.
constexpr int kNameTries = 100;

// A hidden name beside path that no other writer picks at the same moment.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  auto name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
              std::to_string(counter.fetch_add(1)) + ".tmp";
  return path.parent_path() / name;
}

// The reader of read_regular_file and read_record_file: 0, or the errno of the failure.
int read_bounded(const std::filesystem::path& path, std::size_t max_bytes, std::string& text) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY: a link
  // to a terminal must not become ours.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return EFBIG;
  // The size may change under us (and reads as 0 for some kernel files): keep reading, one byte
  // past the limit at most, to tell a file that grew too large.
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > max_bytes) break;
      std::size_t room = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, got * 2);
      text.resize(std::min(room, max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return EFBIG;
  text.resize(got);
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string text;
  if (read_bounded(path, max_bytes, text) != 0) return std::nullopt;
  return text;
}

Result<std::string> read_record_file(const std::filesystem::path& path) {
  std::string text;
  if (int err = read_bounded(path, kRecordLimit, text); err != 0) return fail(os_error_text(err));
  return text;
}

int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Umask umask) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec.value();
  }
  std::filesystem::path temporary;
  Fd fd;
  for (int tries = 0; !fd && tries < kNameTries; ++tries) {
    temporary = temporary_beside(path);
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST && errno != EINTR) return errno;
  }
  if (!fd) return EEXIST;
  int err = write_all(fd.get(), bytes);
  if (err == 0 && umask == Umask::ignored && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // Closed here rather than by the holder: a failed close can be a lost write.
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temporary.c_str());
  return err;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Umask umask) {
  if (int err = replace_file(path, bytes, mode, umask); err != 0) return fail(path.string() + ": " + os_error_text(err));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::vector<std::string>> own_arguments() {
  auto raw = read_file("/proc/self/cmdline");
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw->size();) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<std::filesystem::path> own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot read the path of the running executable: " + os_error_text(error.value()));
  return path;
}

}  // namespace quarn::base
