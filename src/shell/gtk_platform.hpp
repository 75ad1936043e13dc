#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/gtk_window.hpp"
#include "shell/run_event.hpp"

namespace quarn::shell {

// The application layer over GTK 3 and WebKit2GTK: the run loop on the main thread, posting to
// it, and the windows with one web view each. Every window of one platform shares one
// WebKitWebContext, which serves the shell's content origin.
//
// Directories: local data $XDG_DATA_HOME/<id> (else ~/.local/share/<id>), configuration
// $XDG_CONFIG_HOME/<id> (else ~/.config/<id>), read once at creation; resources: the directory
// holding the executable (no environment variable can move it). The web views keep their
// website data in the local data directory (cookies in "cookies.sqlite" there) and their cache
// in $XDG_CACHE_HOME/<id>.
class GtkPlatform final : public Platform {
 public:
  struct Options {
    std::string identifier;      // the application identifier, e.g. "app.quarn.staging"
    std::string fallback_page;   // served for every path of kContentOrigin
    // The hosted application's base URL: failed loads of its origin are tried again by
    // themselves, and the error page of any other leads back to its "/desktop".
    std::string app_url = {};
  };
  using RunEventHandler = std::function<void(RunEvent&)>;

  // Initialises GTK on the calling thread, which becomes the UI thread, and makes
  // base::Runtime::global().post_ui post to it. Fails without a display.
  static base::Result<std::shared_ptr<GtkPlatform>> create(Options options);
  ~GtkPlatform() override;

  // The icon of every window built from now on (32 x 32 pixels, RGBA, not premultiplied).
  base::Status set_default_icon(std::span<const std::uint8_t> rgba);
  // Every run event goes here, on the UI thread.
  void set_run_event_handler(RunEventHandler handler);
  // Called for each new web view before the window's init scripts are added; the page bridge
  // goes here: set_web_view_hook([bridge](auto* v, auto* m, auto w) mutable { bridge.attach(v, m, w); }).
  // set_ replaces every hook; add_ appends one that runs after those before it.
  void set_web_view_hook(WebViewHook hook);
  void add_web_view_hook(WebViewHook hook);

  // Reports the setup hook's outcome; the first report counts. Callable from any thread.
  using SetupDone = std::function<void(base::Status)>;

  // Runs the loop on the UI thread until the application exits. setup runs once when the loop
  // is ready and reports through done, before it returns or later. Meanwhile the loop runs, but
  // no window is shown: a window built visible or asked to show appears (and takes the focus)
  // once setup has succeeded, and then the Ready event comes. A failure stops the loop, no
  // window having been shown, and is returned unchanged. Otherwise answers the exit code (after
  // a restart request the program is executed anew instead of returning, with the same
  // arguments).
  base::Result<int> run(std::function<void(SetupDone done)> setup);
  // The same for a setup that has finished when it returns; what it shows appears at once.
  base::Result<int> run(std::function<base::Status()> setup);
  // Exits with code without raising an exit request first.
  void exit_forced(int code);
  // Runs on the UI thread after the loop has ended for a restart, before the program file
  // recorded at start is executed anew.
  void set_before_restart(std::function<void()> hook);

  // The web views' context, made on first use (UI thread only): a launch that only hands over
  // to a running instance never pays for it.
  WebKitWebContext* web_context() const;
  // Runs hook on the context once it is made: at once when it exists already. UI thread only.
  void on_web_context(std::function<void(WebKitWebContext*)> hook);
  // Makes the context now and has it resolve url's host, which starts the network process: it
  // comes up while the rest of start-up and the first window are built. UI thread only.
  void prepare_for(const std::string& url);
  std::shared_ptr<WebWindow> web_window(const std::string& label);
  bool on_ui_thread() const;

  // Platform
  std::shared_ptr<Window> window(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  base::Result<std::shared_ptr<Window>> build_window(WindowSpec spec) override;
  // Always queued behind what the loop already holds, from any thread, the UI thread included.
  void post_ui(std::function<void()> job) override;
  // Raises an exit request with code; when nothing prevents it the loop ends with code.
  void exit(int code) override;
  // As exit(0), then the program file found at start (an update may have replaced it) is
  // executed anew with the same arguments.
  void restart() override;
  base::Result<std::filesystem::path> local_data_dir() override;
  base::Result<std::filesystem::path> config_dir() override;
  base::Result<std::filesystem::path> resource_dir() override;
  // GTK's native folder chooser, shown through this platform's UI thread.
  std::shared_ptr<FolderPicker> folder_picker() override;

  struct Core;

 private:
  explicit GtkPlatform(std::shared_ptr<Core> core);
  base::Result<int> run_loop(std::function<void(SetupDone)> setup, bool hold_shows);
  std::shared_ptr<Core> core_;
};

}  // namespace quarn::shell
