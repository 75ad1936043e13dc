/*
 * Recognises a Debian package by its first bytes and manages the private folder and file that hold
 * its copy on disk. PrivateFolder removes its folder when destroyed, and remove_stale_folders
 * clears those left by runs that never got that far. The shared name pattern ties the two
 * together, so changing it leaves older folders unrecognised.
 */
#include "updates/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/process.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kNoFolder = "cannot make a folder for the update package: ";
constexpr std::string_view kNoWrite = "cannot write the update package: ";
constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::string_view kDebFirstMember = "debian-binary";
constexpr std::string_view kFolderPattern = "quarn-update-XXXXXX";
constexpr std::string_view kFolderPrefix = "quarn-update-";

}  // namespace

bool is_debian_package(std::span<const std::uint8_t> bytes) {
  // The magic is 8 bytes and the member name 13, so 21 bytes decide it; nothing after them is
  // looked at.
  const std::size_t need = kArMagic.size() + kDebFirstMember.size();
  if (bytes.size() < need) return false;
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), need);
  return head.starts_with(kArMagic) && head.substr(kArMagic.size()) == kDebFirstMember;
}

base::Result<PrivateFolder> PrivateFolder::make(const std::filesystem::path& root) {
  std::string pattern = (root / kFolderPattern).string();
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(std::string(kNoFolder) + base::os_error_text(errno));
  return PrivateFolder(std::filesystem::path(pattern));
}

// Emptying the source keeps its destructor from deleting the folder that now belongs to the new
// object.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void remove_stale_folders(const std::filesystem::path& root, std::chrono::system_clock::time_point before) {
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return;
  const auto cutoff = std::chrono::system_clock::to_time_t(before);
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) return;
    const auto& path = entries->path();
    const std::string name = path.filename().string();
    // mkdtemp keeps the length, so a match has 13 + 6 = 19 characters.
    if (!name.starts_with(kFolderPrefix) || name.size() != kFolderPattern.size()) continue;
    struct stat info{};
    // lstat describes a link itself, so a link to a folder is not a directory here and is skipped.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // Compared in whole seconds, and a folder modified in the cutoff second is kept.
    if (info.st_mtime >= cutoff) continue;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

base::Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(std::string(kNoWrite) + base::os_error_text(errno));
  base::Fd owned(fd);
  // write_all hands back the error number itself, so errno is not consulted here.
  if (int err = base::write_all(fd, bytes); err != 0) return base::fail(std::string(kNoWrite) + base::os_error_text(err));
  if (::fsync(fd) != 0) return base::fail(std::string(kNoWrite) + base::os_error_text(errno));
  return {};
}

}  // namespace quarn::updates
