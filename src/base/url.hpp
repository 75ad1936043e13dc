#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quarn::base {

// An origin: a (scheme, host, port) tuple, or an opaque origin that equals only its own copies.
class Origin {
 public:
  static Origin opaque();
  static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_id_ != 0; }
  const std::string& scheme() const { return scheme_; }
  // Serialised host; empty for an opaque origin.
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }

  // "scheme://host[:port]", or "null" when opaque.
  std::string ascii_serialization() const;

  friend bool operator==(const Origin& a, const Origin& b);

 private:
  Origin() = default;
  std::uint64_t opaque_id_ = 0;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

// A parsed URL after the WHATWG URL parsing rules; components are kept in serialised form.
class Url {
 public:
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string href() const;
  // The scheme followed by ":".
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Host with ":port" when a port is set; empty when there is no host.
  std::string host() const;
  std::string hostname() const { return host_.value_or(std::string()); }
  bool has_host() const { return host_.has_value(); }
  // Null when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::string pathname() const;
  // "?" + query, or "" when the query is absent or empty.
  std::string search() const;
  // "#" + fragment, or "" when the fragment is absent or empty.
  std::string hash() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

  Origin origin() const;
  // The query read as application/x-www-form-urlencoded.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // The whole path when opaque_path_, else unused.
  std::string opaque_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Whether the host or an opaque path begins with "-". Handlers of ssh:, vscode: and the like pass
// these on to a program's command line, where such a text reads as an option.
bool reads_as_option(const Url& url);

// The scheme's default port: 21, 80, 443 for ftp, http/ws, https/wss; null otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);
// Whether text is a scheme as the URL rules write one: an ASCII letter, then ASCII letters,
// digits, "+", "-" and ".". No other byte counts as a letter, whatever the locale says.
bool is_url_scheme(std::string_view text);

// The host parser on its own (the domain, IPv4 or IPv6 rules); the result is serialised.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII through UTS #46 with the URL rules' flags (non-strict).
Result<std::string> domain_to_ascii(std::string_view domain);

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };

// UTF-8 percent-encodes each byte of `text` that is in the set (bytes >= 0x80 always are).
std::string percent_encode(std::string_view text, EncodeSet set);
// Bytes out; "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarn::base
