#pragma once

// A bare window and web view on the shell's own content scheme and on loopback pages: enough to
// exercise the page bridge from real page script without the window layer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "http_server.hpp"
#include "main_loop.hpp"
#include "origin/content_origin.hpp"
#include "shell/window.hpp"

namespace quarn::bridge::testing {

using gui_test::run_until;

// The same loopback server under another host name: a second origin.
inline std::string other_origin(const gui_test::HttpServer& server) {
  return "http://localhost:" + std::to_string(server.port());
}

// One web context for the whole test program, with the shell's content scheme serving pages
// from a map (the real scheme handler belongs to the window layer).
inline std::map<std::string, std::string>& content_pages() {
  static std::map<std::string, std::string> pages;
  return pages;
}

inline WebKitWebContext* test_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    std::string scheme(origin::kContentScheme);
    webkit_web_context_register_uri_scheme(
        c, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer) {
          auto it = content_pages().find(webkit_uri_scheme_request_get_path(request));
          std::string body = it == content_pages().end() ? std::string("<p>none</p>") : it->second;
          GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), body.size(), g_free);
          webkit_uri_scheme_request_finish(request, stream, body.size(), "text/html");
          g_object_unref(stream);
        },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(c), scheme.c_str());
    return c;
  }();
  return context;
}

// A window with one web view whose url() is the URL committed for the current document.
class TestWindow final : public shell::Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {
    manager_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", test_context(), "user-content-manager",
                                         manager_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(&TestWindow::on_load), this);
    gtk_widget_show_all(window_);
  }
  ~TestWindow() override {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(manager_);
  }

  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* manager() const { return manager_; }

  // Loads url and waits for the load to finish.
  ::testing::AssertionResult load(const std::string& url) {
    finished_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
    return run_until([&] { return finished_; }, "load of " + url, [&] { return "committed " + committed_; });
  }

  // Runs body as an async function in the page and waits for its JSON result.
  base::Json run(const std::string& body) {
    struct Out {
      bool done = false;
      std::string json;
      std::string error;
    } out;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            char* json = jsc_value_to_json(value, 0);
            out->json = json ? json : "null";
            g_free(json);
            g_object_unref(value);
          } else {
            out->error = error->message;
            g_error_free(error);
          }
          out->done = true;
        },
        &out);
    EXPECT_TRUE(run_until([&] { return out.done; }, "script " + body));
    EXPECT_EQ(out.error, "") << body;
    auto parsed = base::Json::parse(out.json, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out.json;
    return parsed;
  }

  std::string label() const override { return label_; }
  std::string url() const override { return committed_; }
  base::Status navigate(const std::string& url) override {
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
  }
  void eval(const std::string&, std::function<void(base::Result<std::string>)> done) override {
    done(base::fail("not used here"));
  }
  base::Result<bool> is_focused() override { return false; }
  base::Result<bool> is_visible() override { return true; }
  base::Result<bool> is_minimized() override { return false; }
  base::Status show() override { return {}; }
  base::Status hide() override { return {}; }
  base::Status minimize() override { return {}; }
  base::Status unminimize() override { return {}; }
  base::Status set_focus() override { return {}; }
  base::Status close() override { return {}; }
  base::Status set_background(shell::Rgba, shell::Rgba) override { return {}; }
  base::Result<shell::Size> inner_size() override { return shell::Size{400, 300}; }

 private:
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<TestWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->committed_ = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED) self->finished_ = true;
  }

  std::string label_;
  std::string committed_;
  bool finished_ = false;
  WebKitUserContentManager* manager_;
  WebKitWebView* view_;
  GtkWidget* window_;
};

// Builds a window already attached to bridge.
inline std::shared_ptr<TestWindow> attached_window(Bridge& bridge, const std::string& label) {
  auto window = std::make_shared<TestWindow>(label);
  bridge.attach(window->view(), window->manager(), window);
  return window;
}

// The page side of one call: {"ok": answer} or {"error": text, "type": typeof text}.
inline std::string invoke_js(const std::string& name, const std::string& args_js) {
  return "try { return { ok: await window.desktopBridge.core.invoke(" + base::Json(name).dump() + ", " + args_js +
         ") }; } catch (e) { return { error: e, type: typeof e }; }";
}

}  // namespace quarn::bridge::testing
