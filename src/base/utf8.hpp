#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as WHATWG decoders do: each maximal invalid subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The same, as scalar values.
std::u32string decode_utf8_lossy_u32(std::string_view bytes);

// The 25 code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// Trim Unicode White_Space; the input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// Trim space, tab, CR and LF only: for protocol text (HTTP headers, program output) that may
// not be UTF-8.
std::string_view trim_ascii_space(std::string_view text);

// Counting and cutting by Unicode scalar values; the input must be valid UTF-8.
std::size_t count_scalars(std::string_view text);
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// Decodes one scalar at text[pos]; advances pos. nullopt on invalid input.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace quarn::base
