#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/glib_holders.hpp"
#include "shell/page_recovery.hpp"
#include "shell/rendering_path.hpp"
#include "shell/window.hpp"

namespace quarn::shell {

// What a window needs of the platform that built it. Called on the UI thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Answers true when the close may go ahead.
  virtual bool allow_close(const std::string& label) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  virtual bool on_ui_thread() const = 0;
  // True while the application is still starting: a window asked to show waits for
  // release_show().
  virtual bool holding_shows() const = 0;
};

// Called for each new web view before the window's own init scripts are added, before its page
// loads and before it is shown (the page bridge installs its scripts and transport here).
using WebViewHook = std::function<void(WebKitWebView*, WebKitUserContentManager*, std::shared_ptr<Window>)>;

// A GtkWindow holding one WebKitWebView with a user content manager of its own.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  struct Parts {
    WebKitWebContext* context = nullptr;
    GdkPixbuf* icon = nullptr;  // may be null
    const std::vector<WebViewHook>* hooks = nullptr;  // in order
    std::weak_ptr<WindowHost> host;
    RenderingPath rendering = RenderingPath::EngineDefault;
    std::string app_url;  // see GtkPlatform::Options
  };

  // Builds the window and starts loading spec.url; shows it when spec.visible. UI thread only.
  static std::shared_ptr<WebWindow> build(WindowSpec spec, const Parts& parts);
  ~WebWindow() override;

  std::string label() const override { return label_; }
  std::string url() const override;
  std::string committed_url() const override;

  base::Status navigate(const std::string& url) override;
  void eval(const std::string& script, std::function<void(base::Result<std::string>)> done) override;
  base::Result<bool> is_focused() override;
  base::Result<bool> is_visible() override;
  base::Result<bool> is_minimized() override;
  base::Status show() override;
  base::Status hide() override;
  base::Status minimize() override;
  base::Status unminimize() override;
  base::Status set_focus() override;
  base::Status set_focus_activated(const std::string& token) override;
  // Wayland has no way to bring back a minimized window without an activation, and reports no
  // minimized state: there the window is hidden instead.
  base::Status put_away() override;
  base::Status close() override;
  base::Status set_background(Rgba window_colour, Rgba webview_colour) override;
  base::Result<Size> inner_size() override;

  // Native handles, null once the window is destroyed. UI thread only.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  WebKitUserContentManager* content_manager() const { return manager_.get(); }

  // Destroys the window without a close request (application exit).
  void destroy();
  // Shows the window and gives it the focus when a show waited for the start to finish.
  void release_show();

 private:
  WebWindow(std::string label, std::weak_ptr<WindowHost> host);
  base::Status usable() const;
  void set_window_colour(Rgba colour);
  void on_load_changed(WebKitLoadEvent event);
  void on_uri_changed();
  void on_loading_changed();
  void on_destroyed();

  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void uri_changed_cb(GObject*, GParamSpec*, gpointer self);
  static void loading_changed_cb(GObject*, GParamSpec*, gpointer self);
  static gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer self);
  static void destroy_cb(GtkWidget*, gpointer self);

  const std::string label_;
  std::weak_ptr<WindowHost> host_;
  std::function<void(Window&, PageLoadEvent, const std::string&)> on_page_load_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  base::GRef<WebKitUserContentManager> manager_;
  base::GRef<GtkCssProvider> css_;
  std::unique_ptr<PageRecovery> recovery_;
  bool show_waiting_ = false;  // UI thread only
  // Taken at each commit. The view's own URI also names provisional targets, so the current
  // URL follows it only outside a load and only where a same-document move can lead.
  mutable std::mutex url_mutex_;
  std::string committed_url_;
  std::string current_url_;
  bool provisional_ = false;  // a load started and has not committed or ended; UI thread only
};

}  // namespace quarn::shell
