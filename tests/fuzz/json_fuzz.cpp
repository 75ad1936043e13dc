// base::parse_json: accepts exactly the JSON texts the library accepts that nest no deeper
// than the limit and hold no NUL byte (which the library takes for the end of the text), and
// what it accepts prints as text that parses back to the same value. base::parse_large_json
// gives the same verdict and the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  auto large = parse_large_json(text);
  FUZZ_CHECK(large.has_value() == value.has_value());
  if (value) FUZZ_CHECK(to_json_text(*large) == to_json_text(*value) && large->type() == value->type());
  if (!value) {
    // Refused: not JSON at all, JSON nested too deeply, or a NUL byte anywhere.
    if (value.error() == kJsonNulByte) {
      FUZZ_CHECK(text.find('\0') != std::string_view::npos);
    } else if (value.error() != kJsonTooDeep) {
      FUZZ_CHECK(!Json::accept(text));
    }
    return 0;
  }
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  FUZZ_CHECK(Json::accept(text));
  FUZZ_CHECK(!nests_too_deep(*value));
  const std::string printed = to_json_text(*value);
  auto again = parse_json(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(to_json_text(*again) == printed);
  return 0;
}
