/*
 * Compares page URLs with granted origins by reducing both to a lower-cased scheme, a lower-cased
 * host and a canonical port. Pattern and page go through the same split_origin, so plain string
 * equality decides the match. What cannot be reduced is an error in compile() but simply no match
 * in matches().
 */
#include "permissions/origin_pattern.hpp"

#include <cstdint>
#include <optional>

#include "base/ascii.hpp"

namespace quarn::permissions {

namespace {

constexpr std::string_view kUnsupported = "unsupported URL pattern: ";

std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Decimal port text in canonical form, "" for the scheme's default; nothing when it is no port.
std::optional<std::string> canonical_port(std::string_view scheme, std::string_view digits) {
  if (digits.empty()) return std::string();
  // Five digits keep the value below 100000, so it cannot overflow before the range check. Leading
  // zeros within that length vanish: "0443" becomes 443, which for https is the default and gives
  // "".
  if (digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  std::string text = std::to_string(value);
  if (text == default_port(scheme)) return std::string();
  return text;
}

// Expects a host already lowered. Non-ASCII letters, "%", "_" and brackets make the whole URL
// unsupported.
bool host_char(char c) { return base::is_ascii_lower(c) || base::is_ascii_digit(c) || c == '-' || c == '.'; }

struct Origin {
  std::string scheme, host, port;
};

// Splits "scheme://host[:port]" off an absolute URL of a special scheme. Credentials, IPv6
// literals and anything that is not http(s) give nothing.
std::optional<Origin> split_origin(std::string_view url, bool is_pattern) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Origin out;
  out.scheme = base::ascii_lowered(url.substr(0, colon));
  if (out.scheme != "https" && out.scheme != "http") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The URL standard treats a backslash like a slash in http and https URLs, so it must end the
  // authority too; otherwise the host read here could differ from the one the browser loads.
  auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (is_pattern && !tail.empty() && tail != "/") return std::nullopt;
  // Just the authority is searched, so an "@" in a path or query does no harm.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal is cut at its last inner colon, but the "[" left in the host then fails
  // host_char.
  if (auto p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
  }
  out.host = base::ascii_lowered(host);
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host)
    if (!host_char(c)) return std::nullopt;
  auto canonical = canonical_port(out.scheme, port);
  if (!canonical) return std::nullopt;
  out.port = *canonical;
  return out;
}

}  // namespace

base::Result<OriginPattern> OriginPattern::compile(std::string_view source) {
  auto origin = split_origin(source, true);
  if (!origin) return base::fail(std::string(kUnsupported) + std::string(source));
  OriginPattern pattern;
  pattern.source_ = std::string(source);
  pattern.scheme_ = std::move(origin->scheme);
  pattern.host_ = std::move(origin->host);
  pattern.port_ = std::move(origin->port);
  return pattern;
}

std::string OriginPattern::origin() const {
  return scheme_ + "://" + host_ + (port_.empty() ? "" : ":" + port_);
}

bool OriginPattern::matches(std::string_view url) const {
  auto origin = split_origin(url, false);
  return origin && origin->scheme == scheme_ && origin->host == host_ && origin->port == port_;
}

}  // namespace quarn::permissions
