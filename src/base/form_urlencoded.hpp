#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::base {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "+" is a space, %XX is decoded, names and values are
// decoded as UTF-8 with U+FFFD for invalid bytes; empty sequences between "&" are skipped.
FormPairs parse_form_urlencoded(std::string_view input);

// Keeps A-Za-z0-9 and "*-._", turns a space into "+", and writes every other byte as upper-case %XX.
std::string form_urlencode(std::string_view text);

// name=value pairs joined with "&".
std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace quarn::base
