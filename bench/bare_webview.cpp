// The start-up benchmark's floor: the least a WebKitGTK program does to show one page in one
// window. The window stays hidden until the page calls the script message handler "bare",
// which answers null; no permission table, router, facilities or page scripts of ours. It
// draws on the rendering path the shell chooses on this machine.
//
//   bare_webview <url>
//
// Like the shell's test build, it trusts the certificate in the file QUARN_TEST_CA_FILE names
// for localhost and 127.0.0.1.

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/rendering_path.hpp"

namespace {

constexpr const char* kHandler = "bare";
constexpr int kWidth = 1280;
constexpr int kHeight = 820;

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer window) {
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(GTK_WINDOW(window));
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
  return TRUE;
}

void trust_test_certificate(WebKitWebContext* context) {
  const char* file = std::getenv("QUARN_TEST_CA_FILE");
  if (file == nullptr || *file == '\0') return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(file, &error);
  if (certificate == nullptr) {
    std::fprintf(stderr, "bare_webview: cannot read %s: %s\n", file, error->message);
    g_error_free(error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, "localhost");
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, "127.0.0.1");
  g_object_unref(certificate);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_webview <url>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const auto path = quarn::shell::machine_rendering_path();
  WebKitWebContext* context = nullptr;
  {
    quarn::shell::EglHidden hidden(quarn::shell::web_context_without_egl(path));
    context = webkit_web_context_get_default();
  }
  trust_test_certificate(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_message), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  if (path == quarn::shell::RenderingPath::NonComposited) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);

  gtk_main();
  return 0;
}
