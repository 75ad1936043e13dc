#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn::base {

// Protocol text (schemes, header names, hex) compares by ASCII rules only; other bytes, UTF-8
// included, are left as they are.

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// Character classes by ASCII rules: no byte of a UTF-8 sequence, and no code point past 127, is in any.
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char32_t c) { return is_ascii_lower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_lower_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text);
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);
bool ascii_starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// 0 to 15, or -1 when c is no hex digit.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits, high half first, from digits (kLowerHexDigits or kUpperHexDigits).
void append_hex_byte(std::string& out, std::uint8_t byte, std::string_view digits = kLowerHexDigits);
// Two lowercase digits a byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace quarn::base
