// The form decoder: decoded pairs are UTF-8, and encoding them gives text that decodes to the
// same pairs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FormPairs pairs = parse_form_urlencoded(text);
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(is_valid_utf8(name));
    FUZZ_CHECK(is_valid_utf8(value));
  }
  // Empty sequences between "&" are skipped, so every pair took at least one byte.
  FUZZ_CHECK(pairs.size() <= size);
  const std::string encoded = serialize_form_urlencoded(pairs);
  FUZZ_CHECK(parse_form_urlencoded(encoded) == pairs);
  return 0;
}
