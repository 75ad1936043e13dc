/*
 * Compares and converts text byte by byte without consulting the locale, so results are the same
 * on every system.
 */
#include "base/ascii.hpp"

namespace quarn::base {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// For example, 0xA7 appends digits[10] and then digits[7], which is "a7" with the lowercase table.
// digits must hold at least 16 characters.
void append_hex_byte(std::string& out, std::uint8_t byte, std::string_view digits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) append_hex_byte(out, byte);
  return out;
}

}  // namespace quarn::base
