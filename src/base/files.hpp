#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quarn::base {

// Whether the process umask trims the mode of a newly written file, as it does for open(2).
enum class Umask { applies, ignored };

// The most a record that another program writes (or can replace) may hold.
inline constexpr std::size_t kRecordLimit = 1024 * 1024;

// Writes bytes to a temporary file beside path, syncs it and renames it over path, creating missing
// parent folders first: a reader sees the old contents or the new, never a torn or empty file, and
// a link or FIFO at path is replaced, never written through. The temporary file is gone afterwards
// whether or not the write succeeded. 0, or the errno of the failure.
int replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Umask umask = Umask::applies);

// replace_file, with errors that read "<path>: <system error text>".
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             Umask umask = Umask::applies);

// The whole content of path when it is a regular file of at most max_bytes; nothing for anything
// else (missing, unreadable, a directory, a device, a FIFO, a socket, or larger). The open never
// blocks and never reads past max_bytes + 1, so a file put in our place cannot hang us or grow
// our memory.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// read_regular_file with kRecordLimit, for every file that someone else can write. Errors are the
// system's text alone: "Is a directory", "File too large", and "Invalid argument" for a device,
// FIFO or socket.
Result<std::string> read_record_file(const std::filesystem::path& path);

// The whole file's bytes, however large, waiting as long as the file makes it: only for files no
// one else writes. Errors are the system's text alone.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of bytes to fd, retrying short and interrupted writes; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// This process's arguments as /proc/self/cmdline holds them, program name first. Errors are the
// system's text alone.
Result<std::vector<std::string>> own_arguments();

// The running executable as /proc/self/exe names it. Errors read "cannot read the path of the
// running executable: <system error text>".
Result<std::filesystem::path> own_executable();

}  // namespace quarn::base
