/*
 * Parses URLs with a state machine over code points, in the manner of the WHATWG URL Standard, and
 * writes them back. Url::parse decodes and strips the text, then UrlParser::run walks it, filling
 * a Url and taking missing parts from the base. Host texts go through parse_host, which chooses
 * between IPv6, opaque and domain handling and passes a domain that ends in a number to the IPv4
 * parser. User info, path, query and fragment are stored already encoded, so the accessors join
 * them without encoding again.
 */
#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/ascii.hpp"
#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"

namespace quarn::base {

namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kRelativeOnOpaqueBase = "relative URL with an opaque base";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidCredentials = "empty host after credentials";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kForbiddenHostCodePoint = "forbidden host code point";
constexpr std::string_view kInvalidDomain = "invalid domain name";
constexpr std::string_view kIdnaUnavailable = "IDNA unavailable: ";

// Stands for the position past the end. It lies above the last code point, 0x10FFFF, so no decoded
// character can be mistaken for it.
constexpr char32_t kEof = 0xFFFFFFFF;


char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }
// The caller must have checked that c is a hex digit. For 'B' the lower-cased 'b' gives 1 + 10 =
// 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// The tests run from the narrowest set to the widest, each adding bytes and returning once the
// wanted set is reached, so their order matters. Fragment and SpecialQuery are side branches: a
// fragment escapes '`' but not '#', and a query escapes '#' but not '`'.
bool in_encode_set(unsigned char b, EncodeSet set) {
  // This also covers each byte of a multi-byte UTF-8 sequence, since those are 0x80 or more.
  if (b < 0x20 || b > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  if (b == ' ' || b == '"' || b == '#' || b == '<' || b == '>') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return b == '\'';
  if (b == '?' || b == '^' || b == '`' || b == '{' || b == '}') return true;
  if (set == EncodeSet::Path) return false;
  if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= ']') || b == '|') return true;
  if (set == EncodeSet::Userinfo) return false;
  // The range '$' to '&' includes '%', so only from here on is a '%' itself escaped: "%41" stays
  // as it is for Path but becomes "%2541" for Component.
  if ((b >= '$' && b <= '&') || b == '+' || b == ',') return true;
  if (set == EncodeSet::Component) return false;
  return b == '!' || (b >= '\'' && b <= ')') || b == '~';
}

void append_percent_encoded_byte(std::string& out, unsigned char b) {
  out.push_back('%');
  append_hex_byte(out, b, kUpperHexDigits);
}

// Escapes the UTF-8 bytes of c one by one and appends them: U+00E9 is the bytes C3 A9 and becomes
// "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, c);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      append_percent_encoded_byte(out, b);
    } else {
      out.push_back(ch);
    }
  }
}

std::string encode_code_points(std::u32string_view text, EncodeSet set) {
  std::string out;
  for (char32_t c : text) append_encoded(out, c, set);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// '%' is not in this list, so an opaque host may keep escapes such as "%41".
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than for opaque hosts: parse_host has already percent-decoded a domain, so a '%' that
// remains is refused, as are all ASCII controls.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 ---

// Saturates far above 2^32 so that any overflow still reads as too large.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// Reads one part as hex after "0x", octal after a leading "0" and decimal otherwise; nullopt when
// it is empty or holds a digit outside the radix. "0x10" gives 16, "010" gives 8, "09" fails and a
// bare "0x" gives 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // The cap also keeps the next step in range: 2^40 times 16 is far below 2^64, however many
    // digits follow.
    value = std::min(kIpv4Saturated, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

// Returns at least one part, so callers may use back() at once: "" gives one empty part, and
// "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain has to be an IPv4 address. Only the last label counts, after one
// trailing dot is dropped: "a.1" and "a.0x1f." say yes, "1.a" says no. After a yes parse_host
// accepts nothing but an address, so "a.1" is an error and not a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even when they are no valid number: "09" is bad octal, and without this
  // test such a host would pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  // With n parts the last one spans 5 - n bytes, so two parts allow it values below 2^24 and four
  // parts below 2^8. There is at least one part, so the shift is at most 32.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 ---

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  // Pieces are filled from the left, with compress noting the index just after a "::". The zeros
  // it stands for are worked in after the loop.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  auto bad = [] { return fail(kInvalidIpv6); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The "::" takes up one piece that stays zero, so compress is 1 here and the next piece read
    // goes to index 1.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Eight pieces are all there is room for. This test also keeps the writes to address below in
    // bounds.
    if (piece == 8) return bad();
    // This is the second colon of a "::", the first having been consumed after the piece before
    // it. Two such gaps would leave it open how many zeros each stands for.
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means that the digits just read belong to a dotted IPv4 tail, so they are read again
    // as decimal. The tail fills two pieces, hence the limit of 6 on the index.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_ascii_digit(at(p))) return bad();
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad();
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        // Two numbers share one piece, the first in the high byte: 192 and then 168 give 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. With "1::" one more colon is still to
      // come here, so it passes.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end. "1::2:3" has left 2 and 3 at indexes 2 and
    // 3, with compress 2 and piece 4; two swaps bring 3 to index 7 and 2 to index 6, and put zeros
    // where they were.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 makes a lone zero piece print as "0", and the strict comparison in the loop
  // keeps the first of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // A piece written before the run already ended in ':', so one more completes the "::". At
      // index 0 nothing precedes it and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string digits;
    unsigned v = address[i];
    do {
      digits.insert(digits.begin(), kLowerHexDigits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += digits;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- domains ---

// Opened once; ICU's UTS #46 object is safe to share between threads.
const UIDNA* uts46(UErrorCode& open_status) {
  // Both statics are initialized once, status first because the open writes to it. It keeps the
  // outcome, so after a failed open each later call reports the same error without trying again.
  static UErrorCode status = U_ZERO_ERROR;
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  open_status = status;
  return U_SUCCESS(status) ? idna : nullptr;
}

// Errors that the URL rules switch off: hyphen checks and DNS length limits.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> uts46_to_ascii(const std::string& domain) {
  UErrorCode open_status = U_ZERO_ERROR;
  const UIDNA* idna = uts46(open_status);
  if (idna == nullptr) return fail(std::string(kIdnaUnavailable) + u_errorName(open_status));
  // A first guess at the size. If it is too small, ICU reports the length it needs and the second
  // attempt uses that.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(kInvalidDomain);
    // ICU puts faults of the name in info.errors, while status tells whether the call itself
    // worked, so both have to be looked at.
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return fail(kInvalidDomain);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail(kInvalidDomain);
}

constexpr bool is_scheme_code_point(char32_t c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

// --- public helpers ---

bool is_url_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_scheme_code_point(static_cast<unsigned char>(c)); });
}

// Works on bytes, so text that is not valid UTF-8 is encoded as it stands. In the form set a space
// becomes '+', and a real '+' is escaped, which keeps the two apart.
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (set == EncodeSet::FormUrlencoded && b == ' ') {
      out.push_back('+');
    } else if (in_encode_set(b, set)) {
      append_percent_encoded_byte(out, b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// A '%' without two hex digits after it is kept: "%4" and "%zz" come back unchanged, while "%41"
// gives "A". The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// "file" is special yet has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // ASCII names, "xn--" labels included, are kept as written, only lower-cased.
    result = ascii_lowered(domain);
  } else {
    auto mapped = uts46_to_ascii(std::string(domain));
    if (!mapped) return mapped;
    result = std::move(*mapped);
  }
  // Reached by an empty input and by a name made only of characters that the mapping drops, such
  // as the soft hyphen.
  if (result.empty()) return fail(kInvalidDomain);
  // The check runs on the mapped name because mapping can turn other characters into forbidden
  // ASCII ones.
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail(kForbiddenHostCodePoint);
  }
  return result;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  std::u32string points = decode_utf8_lossy_u32(input);
  if (!points.empty() && points.front() == '[') {
    if (points.back() != ']' || points.size() < 2) return fail(kInvalidIpv6);
    auto address = parse_ipv6(std::u32string_view(points).substr(1, points.size() - 2));
    if (!address) return fail(address.error());
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    for (char32_t c : points) {
      if (is_forbidden_host_code_point(c)) return fail(kForbiddenHostCodePoint);
    }
    return encode_code_points(points, EncodeSet::C0Control);
  }
  if (points.empty()) return fail(kEmptyHost);
  // Decoding comes before the domain checks so that escaped characters are judged like plain ones:
  // "ex%61mple.com" becomes "example.com", and "a%2Fb" fails because of its '/'.
  std::string domain = decode_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Origin ---

Origin Origin::opaque() {
  // Each call takes a new id, so two opaque origins are equal only when one is a copy of the
  // other. The counter is atomic because several threads may create origins at once.
  static std::atomic<std::uint64_t> next{1};
  Origin o;
  o.opaque_id_ = next.fetch_add(1);
  return o;
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin o;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

// Unequal opaque origins all print as "null", so this text is no substitute for operator==.
std::string Origin::ascii_serialization() const {
  if (is_opaque()) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// As soon as one side is opaque only the ids decide; scheme, host and port count when both are
// tuples.
bool operator==(const Origin& a, const Origin& b) {
  if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
  return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

// --- the parser ---

class UrlParser {
 public:
  // base is held as a plain pointer and has to outlive run(). It may be null, and relative input
  // then fails.
  UrlParser(std::u32string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // Meant for one call per parser, since it moves url_ out and leaves p_ at the end of the input.
  Result<Url> run();

 private:
  // What the character at p_ is being read as. A state hands its character on to the next state by
  // stepping p_ back, because the loop in run() steps forward each time.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Takes an index past either end, so states can look ahead without a check of their own.
  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? in_[static_cast<std::size_t>(i)] : kEof;
  }
  std::u32string_view from_pointer() const {
    auto here = static_cast<std::size_t>(p_);
    return here < in_.size() ? std::u32string_view(in_).substr(here) : std::u32string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path();
  // Called only from Relative and RelativeSlash, which are entered only with a base, so base_ is
  // not null here.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::u32string in_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
};

namespace {

// The form as typed, "C:" or "C|". The Path state stores it with ':', and the normalized check
// below is for such stored segments.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The drive letter must be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is lower-cased, so b has to be given in lower case.
bool equals_ignoring_case(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}
// Dots written as "%2e", in either case, count as dots here and below, so the path "/a/%2E%2e/b"
// ends up as "/b".
bool is_single_dot(std::u32string_view s) { return s == U"." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::u32string_view s) {
  return s == U".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

}  // namespace

void UrlParser::shorten_path() {
  auto& path = url_.path_;
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  for (;; ++p_) {
    char32_t c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_scheme_code_point(c)) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = to_utf8(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            // Here the slashes are optional: "https:example.com" names a host.
            state = State::SpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state = State::PathOrAuthority;
            ++p_;
          } else {
            // No '/' follows the colon, as in "mailto:a", so the rest is kept as one text and not
            // split into segments.
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The text had no scheme after all, as in "a/b". Reading starts over, and the loop's
          // step brings p_ to 0.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return fail(kRelativeWithoutBase);
        // An opaque path has no segments to resolve against, so only a new fragment can be put on
        // such a base.
        if (base_->opaque_path_ && c != '#') return fail(kRelativeOnOpaqueBase);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          // The optional has to hold a string before the Fragment state appends through it. The
          // same goes for query_ before Query.
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          // What the input replaces decides what is kept: "?q" keeps the path, "#f" keeps the path
          // and the query, and other text drops the query and the last segment, so "c" against
          // "/a/b" gives "/a/c".
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Another '@' shows that the one before it was part of the user info, so that one is put
          // back escaped: "u@v@h" gives the user name "u%40v" and the host h.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t point : buffer) {
            // Only the first ':' parts the name from the password; a later one is escaped into the
            // password, so "a:b:c@h" has the password "b%3Ac".
            if (point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, point, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kInvalidCredentials);
          // The text since the last '@' was collected only in case another '@' came. It is the
          // host, so p_ goes back over it for Host to read, with 1 more to offset the loop's step.
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // Within brackets a ':' belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(to_utf8(buffer), !special());
          if (!host) return fail(host.error());
          url_.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return fail(kEmptyHost);
          if (buffer.empty()) {
            url_.host_ = std::string();
          } else {
            auto host = parse_host(to_utf8(buffer), !special());
            if (!host) return fail(host.error());
            url_.host_ = std::move(*host);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checking after each digit keeps the 32-bit value from overflowing. Leading zeros
              // are fine, so "0080" is 80.
              if (port > 65535) return fail(kInvalidPort);
            }
            auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) {
              url_.port_.reset();
            } else {
              url_.port_ = value;
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p_;
        } else {
          return fail(kInvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        // Sets an empty host rather than none, so href() writes the "//" for file URLs.
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(to_utf8(buffer), !special());
            if (!host) return fail(host.error());
            // For file URLs "localhost" is the same as no host. parse_host has lower-cased the
            // name, so other spellings match too.
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          // A slash is consumed here, and anything else, the end included, is left for Path, which
          // therefore gives a special URL at least one segment.
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          // A dot segment that ends the path leaves an empty segment for the closing slash:
          // "/a/b/.." gives "/a/". When a slash follows, the next segment supplies what comes
          // after it.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(encode_code_points(buffer, EncodeSet::Path));
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space before the query or fragment would be lost by a later strip; keep it encoded.
          char32_t next = at(p_ + 1);
          url_.opaque_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url_.opaque_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          url_.query_->append(encode_code_points(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query));
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        // Nothing ends a fragment but the end of the input, so a further '#' becomes part of it.
        if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  std::u32string points = decode_utf8_lossy_u32(input);
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t start = 0;
  std::size_t end = points.size();
  while (start < end && points[start] <= 0x20) ++start;
  while (end > start && points[end - 1] <= 0x20) --end;
  std::u32string cleaned;
  cleaned.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    char32_t c = points[i];
    // Done ahead of the state machine, so no state has to allow for a line break, even one in the
    // middle of the scheme.
    if (c != 0x09 && c != 0x0A && c != 0x0D) cleaned.push_back(c);
  }
  return UrlParser(std::move(cleaned), base).run();
}

// --- accessors ---

bool Url::is_special() const { return is_special_scheme(scheme_); }

bool reads_as_option(const Url& url) {
  if (url.hostname().starts_with('-')) return true;
  return url.has_opaque_path() && url.pathname().starts_with('-');
}

std::string Url::host() const {
  if (!host_) return std::string();
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

// Each segment brings its own '/', so the segments "a" and "" give "/a/", and no segments give an
// empty text.
std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// A bare "?" gives an empty text here, though href() still writes it, because query_ then holds an
// empty string.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password without a user name is written as ":p@"; when both are empty the '@' is left out
    // as well.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  // "file" is left out although it is special, so each call on a file URL makes a new opaque
  // origin, unequal even to the last one from the same URL.
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    return Origin::tuple(scheme_, host_.value_or(std::string()), port_);
  }
  return Origin::opaque();
}

// Reads the stored query, which has no leading '?'; a URL without a query gives an empty list.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  if (!query_) return {};
  return parse_form_urlencoded(*query_);
}

}  // namespace quarn::base
