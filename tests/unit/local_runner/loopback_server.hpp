#pragma once

// A tiny HTTP peer on 127.0.0.1 for the control channel tests: it records each request it
// gets and answers with exactly the bytes the test gives it.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarn::local_runner::test {

// A listening socket on 127.0.0.1 (port 0 picks a free one); -1 when it cannot be had, else
// the bound port goes to *bound.
inline int listen_loopback(std::uint16_t port, std::uint16_t* bound) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
    ::close(listener);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return listener;
}

// Accepts connections on 127.0.0.1 one at a time and hands each to serve_one, which closes
// nothing: the peer closes the connection after it. A subclass calls start() once its own
// members are ready and finish() first thing in its destructor.
class LoopbackPeer {
 public:
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }

 protected:
  explicit LoopbackPeer(std::uint16_t port) : listener_(listen_loopback(port, &port_)) {}
  virtual ~LoopbackPeer() {
    finish();
    if (listener_ >= 0) ::close(listener_);
  }
  void start() {
    if (listener_ >= 0) thread_ = std::thread([this] { accept_loop(); });
  }
  // Joins the serving thread: every connection is closed afterwards.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  virtual void serve_one(int fd) = 0;

  std::atomic<bool> stop_{false};

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_one(fd);
      ::close(fd);
    }
  }

  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

class LoopbackServer : public LoopbackPeer {
 public:
  // port 0 picks a free one; a fixed port may be taken, then ok() is false.
  explicit LoopbackServer(std::string answer, bool close_after_answer = true, std::uint16_t port = 0)
      : LoopbackPeer(port), answer_(std::move(answer)), close_after_answer_(close_after_answer) {
    start();
  }
  ~LoopbackServer() override { finish(); }

  int accepted() const { return accepted_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  void serve_one(int fd) override {
    ++accepted_;
    std::string request = read_request(fd);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    std::string_view rest = answer_;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!close_after_answer_) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The head and the Content-Length bytes after it (the client sends 17).
  std::string read_request(int fd) {
    std::string got;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto length_at = got.find("Content-Length: ");
        std::size_t length = length_at == std::string::npos ? 0 : std::stoul(got.substr(length_at + 16));
        if (got.size() >= head_end + 4 + length) return got;
      }
      if (std::chrono::steady_clock::now() > deadline) return got;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string answer_;
  bool close_after_answer_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quarn::local_runner::test
