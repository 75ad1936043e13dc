#pragma once

// A FIFO in the place of a file we read, and a way to read it that cannot hang the test
// program: a reader that blocks in open is let go by opening the writing end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quarn::test {

inline void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Runs read() and returns its result. It runs on the caller's thread, which may be the one
// whose work it does (a UI command's on the UI thread); a watch on a thread of its own releases
// a read still waiting after the deadline, and fails the test, so the test can go on.
template <class Read>
auto read_without_hanging(const std::filesystem::path& fifo, Read read) {
  std::promise<void> finished;
  std::atomic<bool> released{false};
  std::thread watch([&, done = finished.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
    released = true;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto result = read();
  finished.set_value();
  watch.join();
  if (released) ADD_FAILURE() << "reading " << fifo << " still waited after 30 s";
  return result;
}

}  // namespace quarn::test
