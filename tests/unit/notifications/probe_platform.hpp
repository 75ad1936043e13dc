#pragma once

// Windows whose every answer a test sets, on a platform that runs posted jobs at once.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace quarn::test {

class ProbeWindow : public shell::Window {
 public:
  ProbeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
  std::string label() const override { return label_; }
  std::string url() const override { return url_; }
  base::Status navigate(const std::string& url) override {
    if (navigate_error) return base::fail(*navigate_error);
    navigated.push_back(url);
    return {};
  }
  void eval(const std::string& script, std::function<void(base::Result<std::string>)> done) override {
    if (eval_error) return done(base::fail(*eval_error));
    scripts.push_back(script);
    later.push_back(std::move(done));
  }
  base::Result<bool> is_focused() override { return focused; }
  base::Result<bool> is_visible() override { return visible; }
  base::Result<bool> is_minimized() override { return minimized; }
  base::Status show() override {
    ++shows;
    return {};
  }
  base::Status hide() override { return {}; }
  base::Status minimize() override { return {}; }
  base::Status unminimize() override { return {}; }
  base::Status set_focus() override { return {}; }
  base::Status close() override { return {}; }
  base::Status set_background(shell::Rgba, shell::Rgba) override { return {}; }
  base::Result<shell::Size> inner_size() override { return shell::Size{}; }

  base::Result<bool> focused = true, visible = true, minimized = false;
  std::optional<std::string> navigate_error, eval_error;
  std::vector<std::string> navigated, scripts;
  std::vector<std::function<void(base::Result<std::string>)>> later;  // eval answers not yet given
  int shows = 0;

 private:
  std::string label_;
  std::string url_;
};

class ProbePlatform : public shell::Platform {
 public:
  std::shared_ptr<ProbeWindow> add(const std::string& label, const std::string& url) {
    auto window = std::make_shared<ProbeWindow>(label, url);
    std::lock_guard<std::mutex> hold(mutex);
    windows_[label] = window;
    return window;
  }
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
  base::Result<std::shared_ptr<shell::Window>> build_window(shell::WindowSpec) override { return base::fail("no"); }
  // One job at a time, as on a UI thread.
  void post_ui(std::function<void()> job) override {
    std::lock_guard<std::recursive_mutex> hold(ui);
    job();
  }
  void exit(int) override {}
  void restart() override {}
  base::Result<std::filesystem::path> local_data_dir() override { return base::fail("no"); }
  base::Result<std::filesystem::path> config_dir() override { return base::fail("no"); }
  base::Result<std::filesystem::path> resource_dir() override { return base::fail("no"); }

  std::mutex mutex;
  std::recursive_mutex ui;

 private:
  std::map<std::string, std::shared_ptr<ProbeWindow>> windows_;
};

}  // namespace quarn::test
