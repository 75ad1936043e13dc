#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quarn::base {

// nlohmann::json keeps object members sorted by key at every depth.
using Json = nlohmann::json;
// Members in insertion order, for objects whose key order is fixed.
using OrderedJson = nlohmann::ordered_json;

// How many arrays and objects a value from outside may nest. The library copies, compares and
// prints values by recursion, one stack frame per level: a value thousands of levels deep
// would overflow the stack of whichever thread touched it next.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::string_view kJsonTooDeep = "value nested too deeply";
inline constexpr std::string_view kJsonNulByte = "a NUL byte is not allowed in JSON text";

// Exactly one JSON value with optional white space around it, nested at most kMaxJsonDepth
// levels (else kJsonTooDeep); never throws.
Result<Json> parse_json(std::string_view text);

// The same verdict and value as parse_json, for texts that may be large (a runner's answer): it
// reads the text where it lies and gives each string exactly its own room, so the memory is
// about the text's plus the value's. The library's parser holds two more growing copies of
// the token it reads. Its error texts are its own.
Result<Json> parse_large_json(std::string_view text);

// For a value that was parsed elsewhere: whether it nests more than kMaxJsonDepth levels.
// Looks without recursing, so it is safe on a value of any depth.
bool nests_too_deep(const Json& value);

// Compact, keys sorted at every depth; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

// The value as T, which it must hold; text and JSON values are moved out, not copied.
template <class T>
T take_json(Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return std::move(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::move(value.get_ref<std::string&>());
  } else {
    return value.get<T>();
  }
}

}  // namespace quarn::base
