/*
 * Turns untrusted bytes into a single bounded line and writes it to standard error. one_line walks
 * the text one Unicode scalar at a time, builds each one's output as a separate piece and appends
 * it only if it fits whole.
 */
#include "base/diagnostics.hpp"

#include <algorithm>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace quarn::base {

namespace {

constexpr std::string_view kCutStart = "[... ";
constexpr std::string_view kCutEnd = " more bytes]";

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Writes the lowest digits * 4 bits, high digit first: 0x1B with 2 digits shifts by 4 and then 0,
// giving "1b".
void append_hex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHexDigits[(value >> shift) & 0xF];
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  append_hex(out, byte, 2);
}

void append_escape(std::string& out, char32_t c) {
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x80) {
    append_byte_escape(out, static_cast<unsigned char>(c));
  } else {
    out += "\\u{";
    append_hex(out, c, c > 0xFF ? 4 : 2);
    out += '}';
  }
}

}  // namespace

std::string one_line(std::string_view outside) {
  std::string out;
  out.reserve(std::min(outside.size(), kOutsideTextLimit));
  std::string piece;
  std::size_t pos = 0;
  while (pos < outside.size()) {
    const std::size_t start = pos;
    auto scalar = next_scalar(outside, pos);
    piece.clear();
    if (!scalar) {
      for (std::size_t i = start; i < pos; ++i) append_byte_escape(piece, static_cast<unsigned char>(outside[i]));
    } else if (needs_escape(*scalar)) {
      append_escape(piece, *scalar);
    } else {
      piece = outside.substr(start, pos - start);
    }
    // Testing whole pieces means the cut never splits an escape or a UTF-8 character. The marker
    // counts input bytes, not escaped ones: 5000 plain letters leave 4096 and "[... 904 more
    // bytes]".
    if (out.size() + piece.size() > kOutsideTextLimit) {
      out += kCutStart;
      out += std::to_string(outside.size() - start);
      out += kCutEnd;
      break;
    }
    out += piece;
  }
  return out;
}

void diagnostic(std::string_view fixed, std::string_view outside) {
  std::string line(fixed);
  line += one_line(outside);
  line += '\n';
  // A single call, so that lines from several threads do not mix within the process.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quarn::base
