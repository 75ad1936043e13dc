#include "base/fd.hpp"

#include <unistd.h>

namespace quarn::base {

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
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

}  // namespace quarn::base
