#pragma once

// A desktop that remembers what start-up, the reveal and the quit gate asked of it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "shell/app.hpp"

namespace quarn::test {

// Its windows start hidden whatever their spec says and become visible only through show().
using RecordingWindow = FakeWindow;

class RecordingPlatform : public shell::Platform {
 public:
  std::shared_ptr<shell::Window> window(const std::string& label) override {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<shell::Window>> windows() override {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::shared_ptr<shell::Window>> all;
    for (auto& [_, w] : windows_) all.push_back(w);
    return all;
  }
  base::Result<std::shared_ptr<shell::Window>> build_window(shell::WindowSpec spec) override {
    std::lock_guard<std::mutex> hold(mutex);
    auto w = std::make_shared<RecordingWindow>(spec.label, spec.url);
    built.push_back(std::move(spec));
    windows_[w->label()] = w;
    return std::shared_ptr<shell::Window>(w);
  }
  // Inline, under the platform's mutex: posted jobs from other threads never overlap.
  void post_ui(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> hold(ui_mutex);
      job();
    }
    std::lock_guard<std::mutex> hold(mutex);
    ++posted;
    changed.notify_all();
  }
  void exit(int code) override {
    std::lock_guard<std::mutex> hold(mutex);
    exits.push_back(code);
    changed.notify_all();
  }
  void restart() override {}
  base::Result<std::filesystem::path> local_data_dir() override {
    if (data_dir) return *data_dir;
    return base::fail("no data dir");
  }
  base::Result<std::filesystem::path> config_dir() override { return base::fail("no config dir"); }
  base::Result<std::filesystem::path> resource_dir() override { return base::fail("no resource dir"); }

  std::shared_ptr<RecordingWindow> add(const std::string& label, std::string url = "https://staging.quarn.app/desktop") {
    std::lock_guard<std::mutex> hold(mutex);
    auto w = std::make_shared<RecordingWindow>(label, std::move(url));
    windows_[label] = w;
    return w;
  }
  void remove(const std::string& label) {
    std::lock_guard<std::mutex> hold(mutex);
    windows_.erase(label);
  }

  // Waits until done() holds (checked under the mutex) or the deadline passes.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, deadline, done);
  }

  std::optional<std::filesystem::path> data_dir;
  std::vector<shell::WindowSpec> built;
  std::vector<int> exits;
  int posted = 0;
  std::mutex mutex;
  std::mutex ui_mutex;
  std::condition_variable changed;

 private:
  std::map<std::string, std::shared_ptr<shell::Window>> windows_;
};

// A directory of its own, removed at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/quarn-program-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::test
