/*
 * Checks that Fd owns a descriptor and closes it exactly once through scope exit, moves, reset and
 * release. The tests keep the raw number and ask the kernel whether it is still open. The last one
 * covers the helpers that switch non-blocking mode.
 */
#include "base/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarn::base {
namespace {

// F_GETFD fails on a closed number and changes nothing on an open one. A reused number also counts
// as open, so check before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesOnceWhenItGoes) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(Fd, AMovedFromHolderClosesNothing) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  Fd first(raw);
  Fd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.get(), -1);
  second.reset();
  EXPECT_FALSE(is_open(raw));
  // The number is free again and likely handed to the next open: the emptied holders must not
  // close it a second time.
  int reused = open_null();
  // POSIX open returns the lowest free number, so this is normally the one just closed, and a
  // stray second close would hit it.
  ASSERT_GE(reused, 0);
  first.reset();
  second.reset();
  { Fd gone(std::move(first)); }
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(Fd, MoveAssignmentClosesWhatItHeldAndTakesTheOther) {
  int kept = open_null();
  int dropped = open_null();
  ASSERT_GE(kept, 0);
  ASSERT_GE(dropped, 0);
  Fd target(dropped);
  Fd source(kept);
  target = std::move(source);
  EXPECT_FALSE(is_open(dropped));
  EXPECT_TRUE(is_open(kept));
  EXPECT_EQ(target.get(), kept);
  // Moving a holder onto itself must keep the descriptor; closing the old one first would lose it.
  Fd& same = target;
  target = std::move(same);
  EXPECT_TRUE(is_open(kept));
  EXPECT_EQ(target.get(), kept);
}

TEST(Fd, ReleaseHandsTheDescriptorOver) {
  int raw = open_null();
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd);
  }
  // After release the descriptor outlives its holder, and the caller has to close it.
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

// Only O_NONBLOCK changes: the other status flags stay as the descriptor was opened.
TEST(Fd, NonBlockingTurnsOnAndOffAlone) {
  // O_APPEND is the witness here: setting the flags to O_NONBLOCK alone would wipe it.
  Fd fd(::open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(set_nonblocking(fd.get()));
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
  ASSERT_TRUE(clear_nonblocking(fd.get()));
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);

  // Keeps the number past reset, so both helpers can be tried on a closed descriptor and must
  // report failure.
  int closed = fd.get();
  fd.reset();
  errno = 0;
  EXPECT_FALSE(set_nonblocking(closed));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(clear_nonblocking(closed));
}

}  // namespace
}  // namespace quarn::base
