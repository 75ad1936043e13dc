#pragma once

#include <any>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "base/fatal.hpp"
#include "base/result.hpp"
#include "shell/folder_picker.hpp"
#include "shell/window.hpp"

namespace quarn::shell {

// What the application handle needs of the desktop: windows, directories, the UI thread,
// exit. The GTK build provides one; tests provide fakes.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual base::Result<std::shared_ptr<Window>> build_window(WindowSpec spec) = 0;
  virtual void post_ui(std::function<void()> job) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // Per-user directories named after the application identifier.
  virtual base::Result<std::filesystem::path> local_data_dir() = 0;
  virtual base::Result<std::filesystem::path> config_dir() = 0;
  virtual base::Result<std::filesystem::path> resource_dir() = 0;
  // The desktop's folder picker; null where none can be shown.
  virtual std::shared_ptr<FolderPicker> folder_picker() { return nullptr; }
};

// The application handle: managed states by type plus the platform. Cheap to copy.
class App {
 public:
  explicit App(std::shared_ptr<Platform> platform) : shared_(std::make_shared<Shared>()) { shared_->platform = std::move(platform); }

  // Registering a type twice is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    auto [_, inserted] = shared_->states.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
    if (!inserted) fatal("state registered twice: ", typeid(T).name());
  }

  // Looking up a type that was never registered is a programming error.
  template <class T>
  T& state() const {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    auto it = shared_->states.find(std::type_index(typeid(T)));
    if (it == shared_->states.end()) fatal("state not registered: ", typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }

  Platform& platform() const { return *shared_->platform; }
  std::shared_ptr<Window> window(const std::string& label) const { return platform().window(label); }
  void post_ui(std::function<void()> job) const { platform().post_ui(std::move(job)); }

 private:
  [[noreturn]] static void fatal(const char* what, const char* type) { base::fatal_error(std::string(what) + type); }
  struct Shared {
    std::mutex mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::shared_ptr<Platform> platform;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::shell
