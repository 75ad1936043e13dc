/*
 * Fetches one https address into memory with libcurl, within limits on size, total time and
 * stalls. http_get drives the transfer and follows redirects itself; for each hop curl calls the
 * Transfer callbacks, which note how the body is framed, judge the status at the first body byte
 * and collect the data. TLS callbacks record in the same Transfer whether the server closed the
 * session properly, and maybe_cut_short uses that to reject a body whose end cannot be trusted.
 * One Transfer serves the whole chain and is reset before each hop.
 */
#include "updates/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace quarn::updates {

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kOnlyHttps = "refused a non-https address: ";
constexpr std::string_view kRedirectNotHttps = "refused a redirect to a non-https address: ";
constexpr std::string_view kTooManyRedirects = "too many redirects";
constexpr std::string_view kLonger = "the response is longer than it announced";
constexpr std::string_view kTooLarge = "the response is larger than the limit of ";
constexpr std::string_view kTimedOut = "the request timed out after ";
constexpr std::string_view kStalled = "the transfer stalled: nothing arrived for ";
constexpr std::string_view kNoCa = "cannot read the trusted certificate file ";
constexpr std::string_view kNoCloseNotify = "the response ended without TLS close_notify, so it may be cut short";

// Lets unique_ptr release the handle on every return path of http_get.
struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Global set-up has to be finished before a handle is used; call_once makes concurrent first
// callers wait for it.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_https(std::string_view url) { return base::ascii_starts_with_ignoring_case(url, "https://"); }

// For "Download request" and 404 this gives "`Download request failed with status: 404 Not
// Found`", backticks included. A code without a known phrase shows the number alone.
std::string status_failure(std::string_view what, long code) {
  std::string text = "`" + std::string(what) + " failed with status: " + std::to_string(code);
  if (auto phrase = reason_phrase(code); !phrase.empty()) text += " " + std::string(phrase);
  return text + "`";
}

// The colon must follow the name directly, so "content-length" does not match
// "Content-Length-Extra: 1". The size test comes first to keep the index in range.
bool header_named(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && base::ascii_starts_with_ignoring_case(line, name);
}

// One response at a time: the state resets for every hop of a redirect chain.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  // The Content-Length value; absent when the header is missing or is not a plain number that
  // fits.
  std::optional<std::uint64_t> announced;
  bool looked = false;      // the status of this response was judged at its first body byte
  bool discarding = false;  // a redirect's own body
  bool framed = false;      // a length or chunks tell where the body ends, not the connection's end
  bool close_notified = false;
  std::vector<std::uint8_t> body;
  // Set by on_body just before it aborts the transfer; http_get reports it in place of curl's
  // generic write error.
  std::optional<std::string> error;

  // Leaves error alone: http_get returns as soon as that is set, so no later hop can see it.
  void next_hop() {
    announced.reset();
    looked = discarding = framed = close_notified = false;
    body.clear();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A status line opens a new header block. One transfer can bring several, such as a 100
    // Continue or a proxy's reply before the real response, and the framing of an earlier block
    // must not count for the final one.
    if (line.starts_with("HTTP/")) {
      t.announced.reset();
      t.framed = false;
    } else if (header_named(line, "content-length")) {
      t.announced = parse_content_length(base::trim_ascii_space(line.substr(line.find(':') + 1)));
      t.framed = true;
    } else if (header_named(line, "transfer-encoding") &&
               base::ascii_lowered(line).find("chunked") != std::string::npos) {
      t.framed = true;
    }
    // Any other return value would make curl abort the transfer.
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    // Judging here stops an error page or an oversized response before its body is stored. A
    // response without a body never gets this far, so http_get tests the status again.
    if (!t.looked) {
      t.looked = true;
      long code = 0;
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 300 && code < 400) {
        // The bytes are accepted but dropped, so the redirect's transfer can finish normally and
        // http_get can read the target.
        t.discarding = true;
      } else if (code < 200 || code > 299) {
        t.error = status_failure(t.request->what, code);
        return 0;
      } else if (t.announced && *t.announced > t.request->max_bytes) {
        t.error = std::string(kTooLarge) + std::to_string(t.request->max_bytes) + " bytes";
        return 0;
      }
    }
    if (t.discarding) return length;
    // Counted before storing, so body never grows past the limit: with a limit of 100 bytes, 90
    // held and 20 arriving, the chunk is refused at 110. This also covers responses that announce
    // no length.
    const std::uint64_t received = t.body.size() + length;
    if (t.announced && received > *t.announced) {
      t.error = std::string(kLonger);
      return 0;
    }
    if (received > t.request->max_bytes) {
      t.error = std::string(kTooLarge) + std::to_string(t.request->max_bytes) + " bytes";
      return 0;
    }
    t.body.insert(t.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + length);
    // Receives the size of this chunk, not the running total, and the announced length if there is
    // one. Bytes of a redirect's body are not reported.
    if (*t.on_chunk) (*t.on_chunk)(length, t.announced);
    return length;
  }
};

// A body that only the connection's end delimits is whole only when the server ended TLS with
// close_notify: a bare close may be a cut. Some libcurl releases take a bare close as the end.
int transfer_slot() {
  // The index is reserved once for the process; each TLS context stores its own Transfer pointer
  // under it.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void on_tls_info(const SSL* ssl, int where, int value) {
  // SSL_CB_READ_ALERT combines two bits, so the full mask is compared: testing for either bit
  // would also match ordinary reads or alerts being sent. The low byte of value is the alert's
  // description, the next one its level.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
  if (auto* t = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_slot()))) {
    t->close_notified = true;
  }
}

// curl calls this while setting up TLS, before the handshake, so the info callback is in place for
// the whole connection.
CURLcode on_tls_context(CURL*, void* context, void* transfer) {
  auto* tls = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_ex_data(tls, transfer_slot(), transfer);
  SSL_CTX_set_info_callback(tls, &on_tls_info);
  return CURLE_OK;
}

bool maybe_cut_short(CURL* curl, const Transfer& t) {
  long code = 0;
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  const bool streams = version >= CURL_HTTP_VERSION_2_0;  // each stream ends on its own
  // A 200 over HTTP/1.1 with neither a length nor chunks and no close_notify counts as possibly
  // cut. With a length or chunks curl notices missing bytes itself. Other statuses are left to the
  // status checks.
  return code >= 200 && code <= 299 && !streams && !t.framed && !t.close_notified;
}

// The system's store and the extra certificate together: curl takes one bundle.
base::Status trust_extra_ca(CURL* curl, const std::string& file, std::string& bundle) {
  auto extra = base::read_file(file);
  if (!extra) return base::fail(std::string(kNoCa) + file + ": " + extra.error());
  char* system_file = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file != nullptr) {
    // The newline keeps the last PEM line of the system file from running into the first line of
    // the extra one. If there is no readable system file, the bundle holds the extra certificate
    // alone.
    if (auto system = base::read_file(system_file)) bundle = std::move(*system) + "\n";
  }
  bundle += *extra;
  // With CURL_BLOB_COPY curl keeps its own copy, so the handle does not depend on the bundle's
  // lifetime.
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  return {};
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: with out at
    // 1844674407370955161, a digit 5 still fits, while for 6 the bound drops to
    // 1844674407370955160 and the value is rejected.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> http_get(const HttpRequest& request, const ChunkCallback& on_chunk) {
  if (!starts_https(request.url)) return base::fail(std::string(kOnlyHttps) + request.url);
  init_curl();
  Transfer transfer;  // outlives the handle, whose TLS callbacks point to it
  std::unique_ptr<CURL, CurlFree> owned(curl_easy_init());
  if (!owned) return base::fail("cannot start an HTTP transfer");
  CURL* curl = owned.get();

  transfer.curl = curl;
  transfer.request = &request;
  transfer.on_chunk = &on_chunk;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string ca_bundle;

  // Holds curl itself to https as well, besides the checks on the address text.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Redirects are followed here, one hop at a time, so that each new address is judged first.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
  if (request.stall_after.count() > 0) {
    // Less than one byte per second over the whole period ends the transfer, with the same
    // CURLE_OPERATION_TIMEDOUT that the overall limit gives.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_after.count()));
  }
  if (request.extra_ca_file) {
    if (auto trusted = trust_extra_ca(curl, *request.extra_ca_file, ca_bundle); !trusted) {
      return std::unexpected(trusted.error());
    }
  }
  // Proxies: libcurl reads https_proxy, all_proxy and no_proxy from the environment itself.

  const auto started = std::chrono::steady_clock::now();
  const std::string timed_out = std::string(kTimedOut) + std::to_string(request.timeout.count() / 1000) + " s";
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // The limit covers the whole redirect chain: of 900 s, a first hop that took 200 s leaves 700
    // s for the next. Nothing left must fail here, because curl reads a timeout of 0 as no limit.
    if (request.timeout.count() > 0) {
      auto left = request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) return base::fail(timed_out);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Must come before the transfer starts, or the previous hop's body and flags would be counted
    // towards this response.
    transfer.next_hop();
    error_buffer[0] = '\0';
    CURLcode done = curl_easy_perform(curl);
    // Comes before any look at done, which would only say that writing failed.
    if (transfer.error) return base::fail(*transfer.error);
    if (done == CURLE_OPERATION_TIMEDOUT) {
      // Tells the two timeouts apart by the clock, with 50 ms of slack in case curl's timer fires
      // slightly early. With a 900 s limit, expiry at 899.97 s is the overall timeout, while one
      // at 300 s is put down to the stall limit if that is set.
      if (request.timeout.count() > 0 &&
          std::chrono::steady_clock::now() - started >= request.timeout - std::chrono::milliseconds(50)) {
        return base::fail(timed_out);
      }
      if (request.stall_after.count() > 0) {
        return base::fail(std::string(kStalled) + std::to_string(request.stall_after.count()) + " s");
      }
    }
    // A connection that breaks before close_notify cuts the body just as a bare close does.
    if ((done == CURLE_OK || done == CURLE_RECV_ERROR) && maybe_cut_short(curl, transfer)) {
      return base::fail(std::string(request.what) + " failed: " + std::string(kNoCloseNotify));
    }
    if (done != CURLE_OK) {
      // Prefers curl's detailed message; the general text for the code stands in when the buffer
      // stayed empty.
      std::string why = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(done);
      return base::fail(std::string(request.what) + " failed: " + why);
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) {
      char* location = nullptr;
      // curl resolves a relative Location against the current address, so this is absolute. It is
      // null when the response names no target, as with a 304, and the status is then reported as
      // a failure.
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return base::fail(status_failure(request.what, code));
      if (!starts_https(location)) return base::fail(std::string(kRedirectNotHttps) + location);
      // hop starts at 0, so ten redirects are followed and the eleventh is refused.
      if (hop >= kMaxRedirects) return base::fail(kTooManyRedirects);
      // Copied into url because the string belongs to the handle and may not survive the next
      // transfer.
      url = location;
      continue;
    }
    // Catches failures whose response had no body and so never reached on_body.
    if (code < 200 || code > 299) return base::fail(status_failure(request.what, code));
    return std::move(transfer.body);
  }
}

// The views refer to string literals, so they stay valid for the whole run. An unlisted code gives
// an empty view, which status_failure leaves out.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace quarn::updates
