#pragma once

#include <optional>
#include <string>

namespace quarn::shell {

// One event of the application's run loop, given to the run-event callback on the UI thread.
// CloseRequested and ExitRequested can be prevented; the others only inform.
class RunEvent {
 public:
  enum class Kind {
    Ready,           // the loop runs; the setup hook has succeeded
    CloseRequested,  // label(): the window the desktop (or Window::close) asks to close
    ExitRequested,   // exit_code(): the code asked for, none when the last window closed
    Exit,            // final: exit_code() is the code the process ends with
  };

  static RunEvent ready() { return RunEvent(Kind::Ready, {}, std::nullopt); }
  static RunEvent close_requested(std::string label) {
    return RunEvent(Kind::CloseRequested, std::move(label), std::nullopt);
  }
  static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::ExitRequested, {}, code); }
  static RunEvent exit(int code) { return RunEvent(Kind::Exit, {}, code); }

  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  std::optional<int> exit_code() const { return exit_code_; }

  // Only close and exit requests can be prevented; on other events this does nothing.
  void prevent() {
    if (kind_ == Kind::CloseRequested || kind_ == Kind::ExitRequested) prevented_ = true;
  }
  bool prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, std::string label, std::optional<int> code)
      : kind_(kind), label_(std::move(label)), exit_code_(code) {}
  Kind kind_;
  std::string label_;
  std::optional<int> exit_code_;
  bool prevented_ = false;
};

}  // namespace quarn::shell
