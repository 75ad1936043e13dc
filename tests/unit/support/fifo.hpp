#pragma once

// A FIFO in the place of a file we read, and a way to read it that cannot hang the test
// program: a reader that blocks in open is let go by opening the writing end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace quarn::test {

inline void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Runs read() on a thread of its own and returns its result. A read still waiting after the
// deadline fails the test, and is released so the test can go on.
template <class Read>
auto read_without_hanging(const std::filesystem::path& fifo, Read read) {
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "reading " << fifo << " still waited after 30 s";
  }
  return reading.get();
}

}  // namespace quarn::test
