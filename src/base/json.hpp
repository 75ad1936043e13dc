#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quarn::base {

// nlohmann::json keeps object members sorted by key at every depth.
using Json = nlohmann::json;
// Members in insertion order, for objects whose key order is fixed.
using OrderedJson = nlohmann::ordered_json;

// Exactly one JSON value with optional white space around it; never throws.
Result<Json> parse_json(std::string_view text);

// Compact, keys sorted at every depth; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

}  // namespace quarn::base
