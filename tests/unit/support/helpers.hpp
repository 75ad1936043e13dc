#pragma once

// The small helpers every test folder needs: a temporary folder, whole-file reads and writes,
// an environment variable set for a scope, and polling until something holds (which runs what a
// stand-in UI loop of the waiting thread has queued).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Tests make some folders read-only; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Sets an environment variable (unsets it for a null value) for the life of the object, and
// puts the old value back (tests only; the shell never does).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Work that the thread which made it runs whenever it waits in a helper below: a stand-in UI
// loop's queue, which only its own thread may run. Removed at the end, from any thread.
class WaitWork {
 public:
  explicit WaitWork(std::function<void()> work) : work_(std::move(work)) {
    std::lock_guard<std::mutex> hold(mutex());
    all().emplace_back(std::this_thread::get_id(), this);
  }
  ~WaitWork() {
    std::lock_guard<std::mutex> hold(mutex());
    std::erase_if(all(), [this](const auto& entry) { return entry.second == this; });
  }
  WaitWork(const WaitWork&) = delete;
  WaitWork& operator=(const WaitWork&) = delete;

  // Runs the calling thread's work.
  static void run() {
    std::vector<WaitWork*> mine;
    {
      std::lock_guard<std::mutex> hold(mutex());
      for (const auto& [thread, work] : all())
        if (thread == std::this_thread::get_id()) mine.push_back(work);
    }
    for (auto* work : mine) work->work_();
  }

 private:
  // Never destroyed: a fake platform held by a worker's job may go after main has returned.
  static std::mutex& mutex() {
    static auto* const m = new std::mutex;
    return *m;
  }
  static std::vector<std::pair<std::thread::id, WaitWork*>>& all() {
    static auto* const list = new std::vector<std::pair<std::thread::id, WaitWork*>>;
    return *list;
  }
  std::function<void()> work_;
};

// Polls until done() holds; false once the limit has passed without it.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    WaitWork::run();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the future's value came within the limit; get() it after.
template <class T>
bool arrives(const std::future<T>& value, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return eventually([&] { return value.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
}

// A /proc file's text, empty once its process is gone. The process may go halfway through the
// read, which then fails with ESRCH: an ifstream throws on that.
inline std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return got < 0 ? std::string() : text;
}

// Whether the process still runs (a zombie has ended).
inline bool process_running(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace quarn::test
