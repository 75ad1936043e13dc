#pragma once

// Code point helpers of the URL parser and the form encoding.

#include <string>
#include <string_view>

namespace quarn::base::url_unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes as the WHATWG UTF-8 decoder does: one U+FFFD per maximal invalid subpart.
std::u32string decode_lossy(std::string_view bytes);
// The same, written back as (valid) UTF-8.
std::string to_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

}  // namespace quarn::base::url_unicode
