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

// Writes bytes to a temporary file beside path, syncs it and renames it over path, creating missing
// parent folders first: a reader sees the old contents or the new, never a torn or empty file. The
// temporary file is gone afterwards whether or not the write succeeded. Errors read
// "<path>: <system error text>".
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                             Umask umask = Umask::applies);

// The whole content of path when it is a regular file of at most max_bytes; nothing for anything
// else (missing, unreadable, a directory, a device, a FIFO, a socket, or larger). The open never
// blocks and never reads past max_bytes + 1, so a file put in our place cannot hang us or grow
// our memory.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file's bytes. Errors are the system's text alone.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of bytes to fd, retrying short and interrupted writes; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// This process's arguments as /proc/self/cmdline holds them, program name first. Errors are the
// system's text alone.
Result<std::vector<std::string>> own_arguments();

}  // namespace quarn::base
