#pragma once

// A release package on disk for the programs that read it by path (dpkg-deb, dpkg): a fresh
// folder only its owner can enter, and a file in it written once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace quarn::updates {

// The name of the package's copy in its private folder.
inline constexpr std::string_view kPackageFileName = "update.deb";

// An ar archive whose first member is debian-binary.
bool is_debian_package(std::span<const std::uint8_t> bytes);

// A 0700 folder made by mkdtemp below root; gone, with all it holds, when this is.
class PrivateFolder {
 public:
  static base::Result<PrivateFolder> make(const std::filesystem::path& root);
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  ~PrivateFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes the package folders below root that this user made before `before` (left by a run
// that was ended before it could remove them); never another user's, never through a link.
void remove_stale_folders(const std::filesystem::path& root, std::chrono::system_clock::time_point before);

// Writes bytes to a file that must not exist yet (never through a link), mode 0600, synced.
base::Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quarn::updates
