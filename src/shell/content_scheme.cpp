#include "shell/content_scheme.hpp"


#include "base/glib_holders.hpp"
#include "origin/content_origin.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kContentType = "text/html";
constexpr const char* kUnknownHost = "no such page on the shell's content scheme";

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const std::string*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_content_origin_uri(uri)) {
    base::GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kUnknownHost));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The page outlives every request: it is freed only with the context.
  auto stream = base::GRef<GInputStream>::adopt(
      g_memory_input_stream_new_from_data(page->data(), static_cast<gssize>(page->size()), nullptr));
  auto response = base::GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page->size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), kContentType);
  // The type also as a header, so the page's own requests see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", kContentType);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void free_page(gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

bool is_content_origin_uri(std::string_view uri) {
  // "quarn-app://localhost" then the end, a path, a query or a fragment; no user info or port.
  if (!uri.starts_with(origin::kContentOrigin)) return false;
  std::string_view rest = uri.substr(origin::kContentOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void register_content_scheme(WebKitWebContext* context, std::string page) {
  std::string scheme(origin::kContentScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new std::string(std::move(page)), free_page);
}

}  // namespace quarn::shell
