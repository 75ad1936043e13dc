#pragma once

// A fake window whose every answer a test sets, and which keeps the scripts it was given.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.hpp"

namespace quarn::test {

class ProbeWindow : public FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  base::Status navigate(const std::string& url) override {
    ui_only("navigate");
    if (navigate_error) return base::fail(*navigate_error);
    return FakeWindow::navigate(url);
  }
  void eval(const std::string& script, std::function<void(base::Result<std::string>)> done) override {
    ui_only("eval");
    if (eval_error) return done(base::fail(*eval_error));
    scripts.push_back(script);
    later.push_back(std::move(done));
  }
  base::Result<bool> is_focused() override { return answered("is_focused", focus_answer); }
  base::Result<bool> is_visible() override { return answered("is_visible", visible_answer); }
  base::Result<bool> is_minimized() override { return answered("is_minimized", minimized_answer); }

  base::Result<bool> focus_answer = true, visible_answer = true, minimized_answer = false;
  std::optional<std::string> navigate_error, eval_error;
  std::vector<std::string> scripts;
  std::vector<std::function<void(base::Result<std::string>)>> later;  // eval answers not yet given
};

// The fake platform with probe windows.
class ProbePlatform : public FakePlatform {
 public:
  std::shared_ptr<ProbeWindow> add(const std::string& label, const std::string& url) {
    return put(std::make_shared<ProbeWindow>(label, url));
  }
};

}  // namespace quarn::test
