/*
 * Serves canned pages to the web views under test and logs each request. libsoup calls handle(),
 * which logs the request and either answers it from the page table or, for a held path, parks the
 * message until release() answers it. One mutex guards the tables and the log; it is not
 * recursive, so answer(), which takes it, must be called with it free. Pages are looked up when
 * the answer is made, so a held path can still be given another body.
 */
#include "http_server.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/ascii.hpp"

namespace quarn::gui_test {

HttpServer::HttpServer() {
  server_ = soup_server_new(nullptr, nullptr);
  // A null path makes this the handler for every path.
  soup_server_add_handler(server_, nullptr, handle, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system pick a free port, which is then read back from the address list.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "test HTTP server cannot listen: %s\n", error ? error->message : "?");
    std::abort();
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris) port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

HttpServer::~HttpServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Drops the references handle() took on messages that were never released.
    for (auto& [_, list] : waiting_)
      for (auto* message : list) g_object_unref(message);
    waiting_.clear();
  }
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

void HttpServer::serve(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> hold(mutex_);
  pages_[path] = Page{std::move(body), std::move(content_type)};
}

void HttpServer::hold(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  held_[path] = true;
}

void HttpServer::release(const std::string& path) {
  std::vector<SoupServerMessage*> list;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_.erase(path);
    // The list is taken out under the lock and answered after it, because answer() locks the same
    // mutex.
    list = std::move(waiting_[path]);
    waiting_.erase(path);
  }
  for (auto* message : list) {
    answer(message, path);
    soup_server_message_unpause(message);
    g_object_unref(message);
  }
}

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HttpServer::url(std::string_view path) const { return origin() + std::string(path); }

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

std::vector<HttpServer::Request> HttpServer::requests_for(std::string_view path) const {
  std::vector<Request> out;
  for (auto& request : requests())
    if (request.path == path) out.push_back(request);
  return out;
}

void HttpServer::answer(SoupServerMessage* message, const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = pages_.find(path);
  if (it == pages_.end()) {
    static constexpr char kNotFound[] = "not found";
    soup_server_message_set_status(message, 404, nullptr);
    // The terminating zero is left out, so 9 of the array's 10 bytes are sent.
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, kNotFound, sizeof kNotFound - 1);
    return;
  }
  soup_server_message_set_status(message, 200, nullptr);
  // The body is copied because serve() may replace the page before libsoup has sent it.
  soup_server_message_set_response(message, it->second.content_type.c_str(), SOUP_MEMORY_COPY,
                                   it->second.body.data(), it->second.body.size());
}

void HttpServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* self = static_cast<HttpServer*>(data);
  Request request;
  request.method = soup_server_message_get_method(message);
  request.path = path ? path : "";
  if (GUri* uri = soup_server_message_get_uri(message); uri && g_uri_get_query(uri)) request.query = g_uri_get_query(uri);
  // A header that is sent twice keeps its last value.
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(message),
      [](const char* name, const char* value, gpointer out) {
        (*static_cast<std::map<std::string, std::string>*>(out))[base::ascii_lowered(name)] = value;
      },
      &request.headers);
  if (SoupMessageBody* body = soup_server_message_get_request_body(message); body && body->data)
    request.body.assign(body->data, static_cast<std::size_t>(body->length));
  bool held = false;
  {
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->requests_.push_back(request);
    held = self->held_.contains(request.path);
    // The added reference keeps the paused message alive until release() or the destructor drops
    // it.
    if (held) self->waiting_[request.path].push_back(static_cast<SoupServerMessage*>(g_object_ref(message)));
  }
  if (held) {
    soup_server_message_pause(message);
    return;
  }
  self->answer(message, request.path);
}

}  // namespace quarn::gui_test
