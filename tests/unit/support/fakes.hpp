#pragma once

// Stand-ins for the desktop: a platform and windows that remember what was asked of them.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace quarn::test {

// Records what was asked of it; counters are written under the caller's own discipline
// (the platform's mutex where threads meet).
class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
  std::string label() const override { return label_; }
  std::string url() const override { return url_; }
  base::Status navigate(const std::string& url) override {
    navigated.push_back(url);
    url_ = url;
    return {};
  }
  void eval(const std::string&, std::function<void(base::Result<std::string>)> done) override { done("null"); }
  base::Result<bool> is_focused() override { return focused; }
  base::Result<bool> is_visible() override { return visible; }
  base::Result<bool> is_minimized() override { return false; }
  base::Status show() override {
    ++shows;
    visible = true;
    return {};
  }
  base::Status hide() override { return {}; }
  base::Status minimize() override {
    ++minimizes;
    return {};
  }
  base::Status unminimize() override {
    ++unminimizes;
    return {};
  }
  base::Status set_focus() override {
    ++focus_requests;
    if (refuse_focus) return base::fail("focus refused");
    focused = true;
    return {};
  }
  base::Status set_focus_activated(const std::string& token) override {
    focus_tokens.push_back(token);
    return set_focus();
  }
  base::Status close() override { return {}; }
  base::Status set_background(shell::Rgba window_colour, shell::Rgba webview_colour) override {
    if (refuse_background) return base::fail("refused");
    backgrounds.emplace_back(window_colour, webview_colour);
    return {};
  }
  base::Result<shell::Size> inner_size() override { return shell::Size{}; }

  std::vector<std::string> navigated;
  std::vector<std::string> focus_tokens;  // of each activated focus request
  std::vector<std::pair<shell::Rgba, shell::Rgba>> backgrounds;
  int shows = 0, minimizes = 0, unminimizes = 0, focus_requests = 0;
  bool focused = false, visible = false, refuse_focus = false, refuse_background = false;

 private:
  std::string label_;
  std::string url_;
};

// A desktop that remembers what was asked of it, from one thread or several: every record is
// kept under `mutex`, and posted jobs run inline, one thread's at a time.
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
    std::lock_guard<std::mutex> hold(mutex);
    if (build_error) return base::fail(*build_error);
    auto w = std::make_shared<FakeWindow>(spec.label, spec.url);
    w->visible = spec.visible;
    built.push_back(std::move(spec));
    windows_[w->label()] = w;
    return std::shared_ptr<shell::Window>(w);
  }
  void post_ui(std::function<void()> job) override {
    {
      std::lock_guard<std::recursive_mutex> hold(ui_mutex);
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

  // Waits until done() holds (checked under the mutex) or the deadline passes.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, deadline, done);
  }

  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resources;
  std::shared_ptr<shell::FolderPicker> picker;
  std::optional<std::string> build_error;
  std::vector<shell::WindowSpec> built;
  std::vector<int> exits;
  int posted = 0;
  std::mutex mutex;
  std::recursive_mutex ui_mutex;  // a posted job may post another
  std::condition_variable changed;

 private:
  std::map<std::string, std::shared_ptr<shell::Window>> windows_;
};

// Collects the one answer of a call; usable from any thread.
class AnswerBox {
 public:
  shell::Responder responder() {
    return shell::Responder([this](shell::Answer a) {
      std::lock_guard<std::mutex> hold(mutex_);
      answers_.push_back(std::move(a));
      cv_.notify_all();
    });
  }
  // Waits until an answer came or the deadline passed; nullopt then.
  std::optional<shell::Answer> wait(std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!cv_.wait_for(hold, deadline, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<shell::Answer> answers_;
};

}  // namespace quarn::test
