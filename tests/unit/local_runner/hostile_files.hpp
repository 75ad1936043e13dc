#pragma once

// What someone else can leave where the shell reads a record: a FIFO, a link to an endless
// device, a file past the record limit, a folder, or a link to a regular file elsewhere. A
// command meeting one must answer at once, as for a record it cannot read (a link to a regular
// file is followed).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "test_support.hpp"

namespace quarn::local_runner::test {

enum class Hostile { fifo, dev_zero, oversize, folder, link };

inline constexpr std::pair<Hostile, const char*> kHostileKinds[] = {
    {Hostile::fifo, "a FIFO"},
    {Hostile::dev_zero, "a link to /dev/zero"},
    {Hostile::oversize, "a record past the limit"},
    {Hostile::folder, "a folder"},
    {Hostile::link, "a link to a regular file"},
};

// Puts a file of that kind at path. The oversize one is `record` padded to one byte past the
// limit, so only its size keeps it from being read; the link points to a file beside path holding
// `linked`.
inline void plant(const fs::path& path, Hostile kind, const base::Json& record, const base::Json& linked) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Hostile::dev_zero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::oversize: {
      base::Json padded = record;
      padded["pad"] = "";
      const std::size_t bare = padded.dump().size();
      padded["pad"] = std::string(base::kRecordLimit + 1 - bare, 'x');
      ASSERT_EQ(padded.dump().size(), base::kRecordLimit + 1);
      write_file(path, padded.dump());
      break;
    }
    case Hostile::folder:
      fs::create_directories(path);
      break;
    case Hostile::link: {
      fs::path target = path.parent_path() / ("elsewhere-" + path.filename().string());
      write_file(target, linked.dump());
      fs::create_symlink(target, path);
      break;
    }
  }
}

// Runs call() on a thread of its own and returns its result. A call still running after the
// deadline fails the test; a FIFO at `fifo` is then opened at both ends to let it go on.
template <class Call>
auto answered_in_time(const fs::path& fifo, Call call, const std::string& what) {
  auto calling = std::async(std::launch::async, std::move(call));
  if (calling.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << what << ": no answer within 30 s";
    struct stat st {};
    if (::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return calling.get();
}

}  // namespace quarn::local_runner::test
