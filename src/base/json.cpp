/*
 * Parses JSON text into values under a nesting limit, and writes values back as text. parse_json
 * lets the library's parser send events to a builder, while parse_large_json runs a recursive
 * descent over the text in place. Both refuse a NUL byte first and report too deep nesting apart
 * from other errors. nests_too_deep applies the same limit to a value that is already built.
 */
#include "base/json.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace quarn::base {
namespace {

// Builds the value from the library's parser events as its own builder would, but stops the
// parse at the first array or object past the limit, before anything recursive sees it.
class DepthLimitedBuilder {
 public:
  // Keeps a reference: root must outlive the builder, and holds a partial value when the parse
  // stops early.
  explicit DepthLimitedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  // Creates the member at once and remembers its address, which the next place() fills.
  bool key(Json::string_t& name) {
    // A repeated key keeps its last value.
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  // Tells a stop by open() from a syntax error; only the latter goes through parse_error and sets
  // error_.
  bool too_deep() const { return too_deep_; }
  std::string& error() { return error_; }

 private:
  // Stores value where the parse stands: at the root, at the end of the open array, or in the
  // member key() chose last. Returns its address so that open() can make it the new parent.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    // open_ has one entry for each unclosed container, so its size is the depth: kMaxJsonDepth
    // levels pass and one more stops the parse.
    if (open_.size() == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    // An open container is never moved: nothing is added to its parent until it is closed.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // member_ may still point into the closed container, but key() sets it again before the parent
    // object's next value.
    open_.pop_back();
    return true;
  }

  Json& root_;
  // The path from the root to the innermost unclosed container; the pointers lead into root_ and
  // own nothing.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::string error_;
};

constexpr std::string_view kNotJson = "not a JSON text";

// A recursive descent over the text in place, after the same grammar and limits as the
// library's strict parser: a leading byte order mark is skipped, strings must be well-formed
// UTF-8 without control characters, numbers become unsigned, signed or floating values as the
// library makes them, and a repeated key keeps its last value.
class InPlaceParser {
 public:
  // Keeps only a view, so the text must outlive the parser.
  explicit InPlaceParser(std::string_view text) : text_(text) {}

  Result<Json> parse() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    Json value;
    if (!parse_value(value, 0)) return fail(std::string(too_deep_ ? kJsonTooDeep : kNotJson));
    skip_space();
    // Only whitespace may follow the value: "1 2" fails here.
    if (at_ != text_.size()) return fail(kNotJson);
    return value;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    // substr clips at the end of the text, so a word cut short compares unequal. at_ moves only on
    // a match.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Reads the value at at_ and leaves at_ just behind it. On false, out may be half built or
  // already set, as with a misspelt "true"; the callers then give up too.
  bool parse_value(Json& out, std::size_t depth) {
    skip_space();
    if (at_ == text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return parse_number(out);
    }
  }

  bool open(std::size_t depth) {
    // depth counts the containers around this one, 0 for the outermost. The check comes before any
    // recursion into the container, so it also bounds the use of the stack.
    if (depth == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++at_;
    return true;
  }

  bool parse_object(Json& out, std::size_t depth) {
    if (!open(depth)) return false;
    out = Json::object();
    skip_space();
    // The only way to an empty object: after a comma the loop demands a key, so {"a":1,} fails.
    if (take('}')) return true;
    for (;;) {
      skip_space();
      std::string key;
      if (at_ == text_.size() || text_[at_] != '"' || !parse_string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      Json member;
      if (!parse_value(member, depth + 1)) return false;
      out[std::move(key)] = std::move(member);
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool parse_array(Json& out, std::size_t depth) {
    if (!open(depth)) return false;
    out = Json::array();
    skip_space();
    if (take(']')) return true;
    for (;;) {
      Json element;
      // In "[1,]" the "]" after the comma ends up in parse_number, which refuses it.
      if (!parse_value(element, depth + 1)) return false;
      out.push_back(std::move(element));
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool hex4(unsigned& out) {
    if (text_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit_value(text_[at_++]);
      if (digit < 0) return false;
      // For 20AC, out goes 2, 32, 522, 8364.
      out = out * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }
  // Writes cp as one to four bytes: U+20AC takes the three-byte branch and gives E2 82 AC.
  // Surrogates do not get here, since parse_string combines or refuses them.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Bytes of one well-formed UTF-8 sequence starting at `at_`, 0 when it is not one.
  std::size_t utf8_length() const {
    auto byte = [&](std::size_t i) -> unsigned {
      // 0x100 stands for a missing byte. It lies outside every range tested below, so a sequence
      // cut off by the end of the text fails.
      return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0x100;
    };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    const unsigned lead = byte(0);
    // C0 and C1 are left out because they could only start overlong forms.
    if (in(lead, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    unsigned lo = 0x80, hi = 0xBF;
    std::size_t length = 0;
    // Some leads narrow the second byte: E0 below A0 and F0 below 90 would be overlong, ED above
    // 9F a surrogate, F4 above 8F past U+10FFFF. ED must be tested before the E1 to EF range that
    // contains it.
    if (lead == 0xE0) {
      lo = 0xA0, length = 3;
    } else if (lead == 0xED) {
      hi = 0x9F, length = 3;
    } else if (in(lead, 0xE1, 0xEF)) {
      length = 3;
    } else if (lead == 0xF0) {
      lo = 0x90, length = 4;
    } else if (lead == 0xF4) {
      hi = 0x8F, length = 4;
    } else if (in(lead, 0xF1, 0xF3)) {
      length = 4;
    } else {
      return 0;
    }
    if (!in(byte(1), lo, hi)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) return 0;
    }
    return length;
  }

  // at_ must stand on the opening quote; on success it ends up behind the closing one.
  bool parse_string(std::string& out) {
    ++at_;  // the opening quote
    // The raw span bounds the decoded length: one allocation of the right size.
    std::size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    // The scan steps over the byte after a backslash, so an escaped quote does not end the span. A
    // backslash as the last byte carries end past the size, hence >= and not ==.
    if (end >= text_.size()) return false;
    out.reserve(end - at_);
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        // A run of plain characters at once.
        std::size_t run = at_ + 1;
        while (run < text_.size()) {
          const auto r = static_cast<unsigned char>(text_[run]);
          if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
          ++run;
        }
        out.append(text_.substr(at_, run - at_));
        at_ = run;
        continue;
      }
      if (c >= 0x80) {
        std::size_t length = utf8_length();
        if (length == 0) return false;
        out.append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      if (++at_ == text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate without a high one before it.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            // The order matters: literal moves at_ onto the digits that hex4 then reads.
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // False when there is no digit at all, which is how "1." and "1e" fail.
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_ascii_digit(text_[at_])) ++at_;
    return at_ > start;
  }

  bool parse_number(Json& out) {
    const std::size_t start = at_;
    const bool negative = take('-');
    // Nothing more is read after a leading 0: "01" stops behind it, and the caller fails on the
    // leftover 1.
    if (take('0')) {
    } else if (at_ < text_.size() && text_[at_] >= '1' && text_[at_] <= '9') {
      digits();
    } else {
      return false;
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      integer = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    // Negative integers become signed and the rest unsigned, so "-0" becomes a plain 0. An integer
    // outside its type's range makes from_chars report an error and falls through to the floating
    // conversion.
    if (integer && negative) {
      Json::number_integer_t value = 0;
      auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) {
        out = value;
        return true;
      }
    } else if (integer) {
      Json::number_unsigned_t value = 0;
      auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) {
        out = value;
        return true;
      }
    }
    // The C rules for the decimal point, whatever the process's locale says.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating NUL, which a view into the text does not have.
    const std::string terminated(token);
    char* end = nullptr;
    const double value = strtod_l(terminated.c_str(), &end, c_locale);
    // 1e999 fits the grammar but converts to infinity, so it is refused here.
    if (end != terminated.c_str() + terminated.size() || !std::isfinite(value)) return false;
    out = value;
    return true;
  }

  std::string_view text_;
  // The next unread byte. It never passes text_.size(), which substr and the subtraction in hex4
  // rely on.
  std::size_t at_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<Json> parse_large_json(std::string_view text) {
  // The parser would refuse a NUL too, but with a less exact error than this one.
  if (text.find('\0') != std::string_view::npos) return fail(kJsonNulByte);
  return InPlaceParser(text).parse();
}

Result<Json> parse_json(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of input and would drop what follows it.
  if (text.find('\0') != std::string_view::npos) return fail(kJsonNulByte);
  Json value;
  DepthLimitedBuilder builder(value);
  // The library's parser itself keeps its nesting on the heap; only the builder counts.
  if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true)) return value;
  if (builder.too_deep()) return fail(kJsonTooDeep);
  return fail(std::move(builder.error()));
}

// Uses a list on the heap instead of recursion, so a very deep value cannot exhaust the stack
// here.
bool nests_too_deep(const Json& value) {
  // Every array or object still to look into, with its own depth.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  // The outermost container has depth 1, so the limit agrees with the parsers: kMaxJsonDepth
  // nested arrays pass, one more does not. Scalars add no level.
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    // A copy, not a reference: pop_back and emplace_back would leave a reference dangling.
    auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxJsonDepth) return true;
    for (const Json& element : *container) {
      if (element.is_structured()) pending.emplace_back(&element, depth + 1);
    }
  }
  return false;
}

std::string to_json_text(const Json& value) {
  // -1 keeps the text on one line and false leaves non-ASCII characters unescaped. With replace,
  // invalid UTF-8 in a string becomes U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace quarn::base
