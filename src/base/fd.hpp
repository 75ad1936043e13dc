#pragma once

namespace quarn::base {

// Owns a file descriptor; closes it on destruction, once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Turns O_NONBLOCK on or off for fd; false with errno set when fcntl fails.
bool set_nonblocking(int fd);
bool clear_nonblocking(int fd);

}  // namespace quarn::base
