#pragma once

// Stand-ins for the desktop: a platform and windows that remember what was asked of them.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace quarn::test {

// Records what was asked of it; counters are written under the caller's own discipline
// (the platform's mutex where threads meet). Its UI thread is the one that made it: as a real
// window's, every operation but label() and url() belongs there, and one asked elsewhere ends
// the test program.
class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
  std::string label() const override { return label_; }
  std::string url() const override {
    std::lock_guard<std::mutex> hold(url_mutex_);
    return url_;
  }
  base::Status navigate(const std::string& url) override {
    ui_only("navigate");
    navigated.push_back(url);
    std::lock_guard<std::mutex> hold(url_mutex_);
    url_ = url;
    return {};
  }
  void eval(const std::string&, std::function<void(base::Result<std::string>)> done) override {
    ui_only("eval");
    done("null");
  }
  base::Result<bool> is_focused() override { return answered("is_focused", focused); }
  base::Result<bool> is_visible() override { return answered("is_visible", visible); }
  base::Result<bool> is_minimized() override { return answered("is_minimized", false); }
  base::Status show() override {
    ui_only("show");
    ++shows;
    visible = true;
    return {};
  }
  base::Status hide() override { return answered("hide", base::Status{}); }
  base::Status minimize() override {
    ui_only("minimize");
    ++minimizes;
    return {};
  }
  base::Status unminimize() override {
    ui_only("unminimize");
    ++unminimizes;
    return {};
  }
  base::Status set_focus() override {
    ui_only("set_focus");
    ++focus_requests;
    if (refuse_focus) return base::fail("focus refused");
    focused = true;
    return {};
  }
  base::Status set_focus_activated(const std::string& token) override {
    ui_only("set_focus_activated");
    focus_tokens.push_back(token);
    return set_focus();
  }
  base::Status close() override { return answered("close", base::Status{}); }
  base::Status set_background(shell::Rgba window_colour, shell::Rgba webview_colour) override {
    ui_only("set_background");
    if (refuse_background) return base::fail("refused");
    backgrounds.emplace_back(window_colour, webview_colour);
    return {};
  }
  base::Result<shell::Size> inner_size() override { return answered("inner_size", shell::Size{}); }

  std::vector<std::string> navigated;
  std::vector<std::string> focus_tokens;  // of each activated focus request
  std::vector<std::pair<shell::Rgba, shell::Rgba>> backgrounds;
  int shows = 0, minimizes = 0, unminimizes = 0, focus_requests = 0;
  bool focused = false, visible = false, refuse_focus = false, refuse_background = false;

 protected:
  // value, once the operation is known to be asked on the UI thread.
  template <class T>
  T answered(const char* operation, T value) const {
    ui_only(operation);
    return value;
  }
  void ui_only(const char* operation) const {
    if (std::this_thread::get_id() == ui_thread_) return;
    std::fprintf(stderr, "FakeWindow %s: %s asked off the UI thread\n", label_.c_str(), operation);
    std::abort();
  }

 private:
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::string label_;
  mutable std::mutex url_mutex_;
  std::string url_;
};

// A desktop that remembers what was asked of it, from one thread or several: every record is
// kept under `mutex`. Its UI thread is the one that made it. As on the real desktop, a posted job
// never runs at once, not even when posted from the UI thread: it is queued, and runs on the UI
// thread when that thread pumps (pump(), or any wait of helpers.hpp or wait_for). Jobs still
// queued at the end are dropped unrun, as the real loop leaves its queue once it has stopped.
class FakePlatform : public shell::Platform {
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
    if (!on_ui_thread()) return base::fail("windows are built on the UI thread");
    std::lock_guard<std::mutex> hold(mutex);
    if (build_error) return base::fail(*build_error);
    auto w = std::make_shared<FakeWindow>(spec.label, spec.url);
    w->visible = spec.visible;
    built.push_back(std::move(spec));
    windows_[w->label()] = w;
    return std::shared_ptr<shell::Window>(w);
  }
  void post_ui(std::function<void()> job) override {
    std::lock_guard<std::mutex> hold(mutex);
    queued_.push_back(std::move(job));
    ++posted;
    changed.notify_all();
  }
  void exit(int code) override {
    std::lock_guard<std::mutex> hold(mutex);
    exits.push_back(code);
    changed.notify_all();
  }
  void restart() override {}
  // Directories come from fields the test sets; an empty optional stands for a platform failure.
  base::Result<std::filesystem::path> local_data_dir() override {
    std::lock_guard<std::mutex> hold(mutex);
    if (data_dir) return *data_dir;
    return base::fail("no local data directory");
  }
  base::Result<std::filesystem::path> config_dir() override { return base::fail("no config directory"); }
  base::Result<std::filesystem::path> resource_dir() override {
    std::lock_guard<std::mutex> hold(mutex);
    if (resources) return *resources;
    return base::fail("no resource directory");
  }
  std::shared_ptr<shell::FolderPicker> folder_picker() override {
    std::lock_guard<std::mutex> hold(mutex);
    return picker;
  }

  std::shared_ptr<FakeWindow> add(const std::string& label, std::string url = "https://staging.quarn.app/desktop") {
    std::lock_guard<std::mutex> hold(mutex);
    auto w = std::make_shared<FakeWindow>(label, std::move(url));
    windows_[label] = w;
    return w;
  }
  // A window of the test's own kind.
  template <class W>
  std::shared_ptr<W> put(std::shared_ptr<W> w) {
    std::lock_guard<std::mutex> hold(mutex);
    windows_[w->label()] = w;
    return w;
  }
  void remove(const std::string& label) {
    std::lock_guard<std::mutex> hold(mutex);
    windows_.erase(label);
  }
  FakeWindow& fake(const std::string& label) {
    std::lock_guard<std::mutex> hold(mutex);
    return static_cast<FakeWindow&>(*windows_.at(label));
  }

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // On the UI thread, runs the queued jobs and those they queue, in order; elsewhere, nothing.
  // The count of jobs run.
  int pump() {
    if (!on_ui_thread()) return 0;
    int ran = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (queued_.empty()) return ran;
        job = std::move(queued_.front());
        queued_.pop_front();
      }
      job();
      ++ran;
      std::lock_guard<std::mutex> hold(mutex);
      changed.notify_all();
    }
  }

  // Waits until done() holds (checked under the mutex) or the deadline passes; on the UI thread,
  // runs the queued jobs meanwhile.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const bool pumps = on_ui_thread();
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      if (!changed.wait_until(hold, until, [&] { return done() || (pumps && !queued_.empty()); })) return false;
      if (done()) return true;
      hold.unlock();
      pump();
      hold.lock();
    }
  }

  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resources;
  std::shared_ptr<shell::FolderPicker> picker;
  std::optional<std::string> build_error;
  std::vector<shell::WindowSpec> built;
  std::vector<int> exits;
  int posted = 0;
  std::mutex mutex;
  std::condition_variable changed;

 private:
  std::map<std::string, std::shared_ptr<shell::Window>> windows_;
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::deque<std::function<void()>> queued_;
  WaitWork pumping_{[this] { pump(); }};  // last: goes first, before the queue
};

// Collects the one answer of a call; usable from any thread.
class AnswerBox {
 public:
  shell::Responder responder() {
    return shell::Responder([this](shell::Answer a) {
      std::lock_guard<std::mutex> hold(mutex_);
      answers_.push_back(std::move(a));
    });
  }
  // Waits until an answer came or the deadline passed; nullopt then.
  std::optional<shell::Answer> wait(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    if (!eventually([&] { return count() > 0; }, deadline)) return std::nullopt;
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<shell::Answer> answers_;
};

}  // namespace quarn::test
