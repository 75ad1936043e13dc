/*
 * Asks the daemon for its status with one hand-written HTTP request over loopback, and runs the
 * `status` subcommand when that yields nothing. The path goes from the port and token in
 * broker.json through connecting, sending and reading until the peer closes, to taking the head
 * and body apart. A step that fails answers nullopt, which ends the exchange and leads to the
 * fallback. Nothing is kept between calls: the record is read and a socket opened anew for each
 * query.
 */
#include "local_runner/control.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "local_runner/cli.hpp"

namespace quarn::local_runner {
namespace {

constexpr char kBrokerFile[] = "broker.json";
constexpr char kStatusSubcommand[] = "status";
constexpr std::string_view kRequestBody = R"({"type":"status"})";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// This and the two header texts below are in lower case because they are compared with a head that
// has been lowered first.
constexpr std::string_view kSuccessLine = "http/1.1 200";
constexpr std::string_view kTransferEncoding = "transfer-encoding:";
constexpr std::string_view kChunked = "chunked";
constexpr std::uint64_t kMinPort = 1024;
constexpr std::uint64_t kMaxPort = 65535;
constexpr std::size_t kTokenLength = 64;
constexpr std::chrono::seconds kConnectTimeout{3};
constexpr std::chrono::seconds kWriteTimeout{3};
constexpr std::size_t kReadBuffer = 65536;
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

using SteadyClock = std::chrono::steady_clock;

// Reads a chunk size: "1a" gives 26. One leading '+' is tolerated, but an empty text or a sign
// alone is not a number.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = base::hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    // Tested before the shift, which would otherwise push the top four bits out unnoticed. Sixteen
    // 'f' digits still fit; a seventeenth digit is refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<Endpoint> read_endpoint(const std::filesystem::path& connection_dir) {
  auto text = base::read_record_file(connection_dir / kBrokerFile);
  if (!text) return std::nullopt;
  return parse_endpoint(*text);
}

bool set_timeout(int fd, int option, SteadyClock::duration left) {
  // Rounded up: a zero time-out would mean "wait forever" to the kernel.
  auto micros = std::chrono::ceil<std::chrono::microseconds>(left).count();
  // Time that has already run out fails here instead of reaching the kernel as zero.
  if (micros <= 0) return false;
  timeval tv{};
  // The kernel wants whole seconds and a remainder below one million: 1.5 seconds become 1 and
  // 500000.
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// The socket starts non-blocking so that poll can bound the connection attempt. It is handed back
// blocking, because the send and receive time-outs set later have no effect on a non-blocking
// socket.
std::optional<base::Fd> connect_loopback(std::uint16_t port) {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    // Fixed once, outside the loop, so that a poll interrupted by a signal resumes with the time
    // that is left and not with a fresh three seconds.
    auto deadline = SteadyClock::now() + kConnectTimeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // A socket also becomes ready when the attempt has failed, for example when the port refuses.
    // SO_ERROR tells the two outcomes apart.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return std::nullopt;
  }
  if (!base::clear_nonblocking(fd.get())) return std::nullopt;
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to
    // a peer that has closed would raise SIGPIPE, which by default ends the process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the peer's close, within the deadline and the size cap.
std::optional<std::string> read_answer(int fd, SteadyClock::time_point deadline) {
  std::string answer;
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return std::nullopt;
    // Set again before each recv with what remains, so a peer that sends a few bytes at a time
    // cannot stretch the total: with 3 seconds allowed and 2 used, the next wait is at most 1.
    if (!set_timeout(fd, SO_RCVTIMEO, left)) return std::nullopt;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The close is the only end mark, which is why the request asks for "Connection: close". A
    // Content-Length in the answer is not consulted.
    if (n == 0) return answer;
    answer.append(buffer.data(), static_cast<std::size_t>(n));
    // Exactly 16 MiB pass. The string can exceed the cap by at most one read buffer before it is
    // dropped.
    if (answer.size() > kMaxAnswer) return std::nullopt;
  }
}

std::string lower_head(std::string_view head) { return base::ascii_lowered(base::decode_utf8_lossy(head)); }

// Expects a lowered head. The coding is searched for anywhere in the line, so "gzip, chunked"
// counts too, but only the chunking is undone afterwards.
bool is_chunked(std::string_view head) {
  while (!head.empty()) {
    auto eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kTransferEncoding) && line.find(kChunked) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view record) {
  auto value = base::parse_json(record);
  if (!value || !value->is_object()) return std::nullopt;
  // Only a plain unsigned integer counts: nlohmann keeps "-1", "8080.5" and "1e3" in other kinds.
  auto port = value->find("port");
  if (port == value->end() || !port->is_number_unsigned()) return std::nullopt;
  auto number = port->get<std::uint64_t>();
  if (number < kMinPort || number > kMaxPort) return std::nullopt;
  auto token = value->find("token");
  if (token == value->end() || !token->is_string()) return std::nullopt;
  const auto& text_token = token->get_ref<const std::string&>();
  if (text_token.size() != kTokenLength) return std::nullopt;
  for (char c : text_token) {
    // Digits of either case pass. As nothing else does, the token can go into the request head
    // unescaped, with no line break that could end the header early.
    if (base::hex_digit_value(c) < 0) return std::nullopt;
  }
  return Endpoint{static_cast<std::uint16_t>(number), text_token};
}

std::optional<base::Json> parse_answer(std::string_view answer) {
  // The first blank line divides the answer; later ones belong to the body.
  auto split = answer.find(kHeadEnd);
  if (split == std::string_view::npos) return std::nullopt;
  std::string head = lower_head(answer.substr(0, split));
  std::string body(answer.substr(split + kHeadEnd.size()));
  if (is_chunked(head)) {
    auto decoded = dechunk(body);
    if (!decoded) return std::nullopt;
    body = std::move(*decoded);
  }
  auto value = base::parse_json(body);
  if (!value) return std::nullopt;
  // A prefix test, so the reason phrase is free: "HTTP/1.1 200 OK" passes, while an HTTP/1.0
  // answer does not.
  if (!head.starts_with(kSuccessLine)) return std::nullopt;
  if (!value->is_object()) return std::nullopt;
  auto result = value->find("result");
  // Only a missing member fails. A result of JSON null is a value, so it is returned and no
  // fallback run follows.
  if (result == value->end()) return std::nullopt;
  return std::move(*result);
}

// Works through size line, data and line end until a size of zero. For "5\r\nhello\r\n0\r\n" it
// takes 5 bytes, skips two, reads 0 and returns "hello".
std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  for (;;) {
    if (rest.size() < 2) return std::nullopt;
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, eol);
    if (!base::is_valid_utf8(line)) return std::nullopt;
    // Chunk extensions are cut off: "1a;x=y" is read as "1a". Without a semicolon the whole line
    // stays.
    line = base::trim_white_space(line.substr(0, line.find(';')));
    auto size = parse_hex_u64(line);
    if (!size) return std::nullopt;
    rest.remove_prefix(eol + 2);
    // Success needs this zero chunk; a body that merely stops is incomplete. Trailer lines after
    // it are left unread.
    if (*size == 0) return out;
    // Must come before the two calls below: substr would quietly shorten a truncated chunk, and
    // remove_prefix past the end is undefined.
    if (rest.size() < *size) return std::nullopt;
    out.append(rest.substr(0, *size));
    rest.remove_prefix(*size);
    // The two bytes after the data are skipped unread, as lenient peers expect.
    if (rest.size() < 2) return std::nullopt;
    rest.remove_prefix(2);
  }
}

std::optional<base::Json> broker_status(const std::filesystem::path& connection_dir) {
  auto endpoint = read_endpoint(connection_dir);
  if (!endpoint) return std::nullopt;
  auto fd = connect_loopback(endpoint->port);
  if (!fd) return std::nullopt;
  // The clock starts once connected, so the connection's own time-out comes on top. Time spent
  // sending already counts, although only read_answer checks the deadline.
  auto deadline = SteadyClock::now() + time_limits().control_answer;
  // Bounds one blocking send at a time, not the request as a whole.
  if (!set_timeout(fd->get(), SO_SNDTIMEO, kWriteTimeout)) return std::nullopt;
  std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint->port) +
                     "\r\nAuthorization: Bearer " + endpoint->token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kRequestBody.size()) +
                     "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd->get(), head)) return std::nullopt;
  if (!send_all(fd->get(), kRequestBody)) return std::nullopt;
  auto answer = read_answer(fd->get(), deadline);
  if (!answer) return std::nullopt;
  return parse_answer(*answer);
}

// The two waits add up: time lost on the endpoint is not taken off the limit of the runner's own
// `status` run.
base::Result<base::Json> read_status(const std::filesystem::path& runtime_dir, const std::filesystem::path& connection_dir) {
  if (auto status = broker_status(connection_dir)) return std::move(*status);
  return run_cli(runtime_dir, connection_dir, kStatusSubcommand, std::nullopt);
}

}  // namespace quarn::local_runner
