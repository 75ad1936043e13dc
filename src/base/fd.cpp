/*
 * Owns one file descriptor, with -1 for none. Moves go through release, so a descriptor has one
 * owner to close it.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quarn::base {

namespace {

bool change_flags(int fd, int on, int off) {
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  return flags >= 0 && ::fcntl(fd, F_SETFL, (flags | on) & ~off) == 0;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving an object onto itself would close its descriptor.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  // Linux frees the descriptor even when close reports EINTR, so never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool set_nonblocking(int fd) { return change_flags(fd, O_NONBLOCK, 0); }

bool clear_nonblocking(int fd) { return change_flags(fd, 0, O_NONBLOCK); }

}  // namespace quarn::base
