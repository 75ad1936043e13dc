/*
 * Runs one detached thread that polls the exits and output pipes of the children handed to it.
 * watch_child packs a child into an Entry, add queues it under the mutex and wakes the thread
 * through an eventfd, and the loop moves it to a list that only the thread touches. An entry
 * leaves that list once its exit is reported and both pipes are closed, in whichever order these
 * happen.
 */
#include "base/child_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/fd.hpp"
#include "base/guarded.hpp"

namespace quarn::base {

namespace {

// Without pidfds (an old kernel) exits are looked for this often.
constexpr int kExitPollMs = 50;
constexpr std::size_t kChunk = 4096;

struct Stream {
  Fd fd;
  // The start of a line whose line feed has not arrived yet.
  std::string partial;
};

struct Entry {
  std::optional<Child> child;
  std::string says;
  ChildEnded ended;
  Fd pidfd;
  bool reaped = false;
  Stream streams[2];

  // A pipe the child never had counts as closed.
  bool done() const { return reaped && !streams[0].fd && !streams[1].fd; }
};

void say(const Entry& entry, std::string_view line) { diagnostic(entry.says, line); }

// Reads what is there; every whole line (and an overlong piece) goes out at once.
void read_stream(Entry& entry, Stream& stream) {
  char buffer[kChunk];
  for (;;) {
    ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file or a read error: a last line without a line feed still goes out, and the closed
    // fd keeps the stream out of the next poll.
    if (n <= 0) {
      if (!stream.partial.empty()) say(entry, stream.partial);
      stream.partial.clear();
      stream.fd.reset();
      return;
    }
    stream.partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = stream.partial.find('\n', start)) != std::string::npos; start = end + 1) {
      say(entry, std::string_view(stream.partial).substr(start, end - start));
    }
    // With "ab\ncd\nef" in partial, "ab" and "cd" have gone out and "ef" stays for the next read.
    stream.partial.erase(0, start);
    if (stream.partial.size() > kOutsideTextLimit) {
      say(entry, stream.partial);
      stream.partial.clear();
    }
  }
}

// Marks the exit as settled before calling out, so ended is not called again. Dropping the
// callback frees what it captured even if the pipes keep the entry alive for long.
void report(Entry& entry, Result<ExitStatus> status) {
  entry.reaped = true;
  entry.pidfd.reset();
  if (!entry.ended) return;
  guarded("child watch: an exit callback", [&] { entry.ended(std::move(status)); });
  entry.ended = nullptr;
}

void look_for_exit(Entry& entry) {
  auto polled = entry.child->try_wait();
  // A failed check also settles the entry: ended gets the error and the child is not looked at
  // again. An empty result means it still runs.
  if (!polled) return report(entry, fail(std::move(polled.error())));
  if (*polled) report(entry, **polled);
}

class Watcher {
 public:
  static Watcher& global() {
    // Never destroyed: children may still be watched while the process exits.
    static Watcher* const instance = new Watcher();
    return *instance;
  }

  // Takes the entry only when it returns true.
  bool add(Entry& entry) {
    // Held while the thread starts too, so its first pass waits here and then finds this entry in
    // incoming_.
    std::lock_guard lock(mutex_);
    if (!started_ && !start_locked()) return false;
    incoming_.push_back(std::move(entry));
    ++count_;
    // Wakes a poll that may be waiting without a timeout; otherwise the new child would go
    // unnoticed until some other event.
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    return true;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  bool start_locked() {
    // Set before the thread starts and left alone afterwards, which is why the loop can use it
    // without the lock.
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return false;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      // Back to the initial state, so a later add tries the start again.
      wake_.reset();
      return false;
    }
    started_ = true;
    return true;
  }

  void loop() {
    // A list because slots points into it: its nodes stay put when others are spliced in or
    // erased, and erasing waits until the slots have been used.
    std::list<Entry> entries;
    std::vector<pollfd> fds;
    std::vector<std::pair<Entry*, int>> slots;  // which entry and stream (-1: its exit) each fd is
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        entries.splice(entries.end(), incoming_);
      }
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      // Keeps slots in step with fds, whose first element is the wake-up descriptor.
      slots.assign(1, {nullptr, 0});
      bool polling_exits = false;
      for (auto& entry : entries) {
        if (!entry.reaped) {
          if (entry.pidfd) {
            fds.push_back({entry.pidfd.get(), POLLIN, 0});
            slots.push_back({&entry, -1});
          } else {
            polling_exits = true;
          }
        }
        for (int i = 0; i < 2; ++i) {
          if (!entry.streams[i].fd) continue;
          fds.push_back({entry.streams[i].fd.get(), POLLIN, 0});
          slots.push_back({&entry, i});
        }
      }
      // Sleeps without limit when every awaited exit has a pidfd; a single child without one makes
      // the poll time out every 50 ms.
      int ready = ::poll(fds.data(), fds.size(), polling_exits ? kExitPollMs : -1);
      // After a failed poll the revents are still zero, so the pass handles no descriptor; the
      // pause keeps a lasting error from spinning the thread.
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
      if (fds[0].revents) {
        // One read resets the eventfd's counter, however many adds raised it. None is lost, since
        // the next pass takes the whole incoming_ list.
        std::uint64_t value;
        (void)!::read(wake_.get(), &value, sizeof value);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto [entry, stream] = slots[i];
        if (stream < 0) {
          look_for_exit(*entry);
        } else {
          read_stream(*entry, entry->streams[stream]);
        }
      }
      std::size_t finished = 0;
      for (auto it = entries.begin(); it != entries.end();) {
        if (!it->reaped && !it->pidfd) look_for_exit(*it);
        if (it->done()) {
          it = entries.erase(it);
          ++finished;
        } else {
          ++it;
        }
      }
      if (finished) {
        std::lock_guard lock(mutex_);
        count_ -= finished;
      }
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  Fd wake_;
  std::list<Entry> incoming_;
  std::size_t count_ = 0;
};

}  // namespace

void watch_child(Child child, std::string says, ChildEnded ended) {
  Entry entry;
  entry.says = std::move(says);
  entry.ended = std::move(ended);
  entry.streams[0].fd = std::move(child.stdout_pipe());
  entry.streams[1].fd = std::move(child.stderr_pipe());
  for (auto& stream : entry.streams) {
    if (stream.fd) (void)set_nonblocking(stream.fd.get());
  }
  // On failure this holds no descriptor and the loop falls back to timed checks. The pid and the
  // pipes have to be taken before child is moved into the entry.
  entry.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  entry.child.emplace(std::move(child));
  if (Watcher::global().add(entry)) return;
  // add left the entry untouched. Closing the pipes before the wait keeps the child from blocking
  // forever on a full pipe that nobody reads.
  entry.streams[0].fd.reset();
  entry.streams[1].fd.reset();
  auto status = entry.child->wait();
  if (entry.ended) entry.ended(std::move(status));
}

std::size_t watched_children() { return Watcher::global().count(); }

}  // namespace quarn::base
