#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <libsoup/soup.h>

namespace quarn::gui_test {

// A loopback HTTP/1.1 server in the test process, answered on the default main context (so it
// serves while a test waits in run_until). Paths it was not told about answer 404.
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string query;  // without "?"; empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  HttpServer();  // listens on 127.0.0.1 at a free port; aborts the test program when it cannot
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void serve(const std::string& path, std::string body, std::string content_type = "text/html; charset=utf-8");
  // Requests for path wait unanswered until release(path): a navigation there stays provisional.
  void hold(const std::string& path);
  void release(const std::string& path);

  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;
  unsigned port() const { return port_; }

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(std::string_view path) const;

 private:
  struct Page {
    std::string body;
    std::string content_type;
  };
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self);
  void answer(SoupServerMessage* message, const std::string& path);

  SoupServer* server_ = nullptr;
  unsigned port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::map<std::string, bool> held_;
  std::map<std::string, std::vector<SoupServerMessage*>> waiting_;
  std::vector<Request> requests_;
};

}  // namespace quarn::gui_test
