// The URL parser with and without a base: "input" alone, or "input\0base". Whatever parses
// serialises to a URL that parses again to itself, with the same origin.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.hpp"
#include "fuzz_check.hpp"

using quarn::base::Url;

namespace {

void check_reparses(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->origin().ascii_serialization() == url.origin().ascii_serialization());
  FUZZ_CHECK(again->search() == url.search());
  FUZZ_CHECK(again->hash() == url.hash());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\0');
  if (split == std::string_view::npos) {
    if (auto url = Url::parse(text)) check_reparses(*url);
    return 0;
  }
  auto base = Url::parse(text.substr(split + 1));
  if (!base) return 0;
  check_reparses(*base);
  if (auto url = Url::parse(text.substr(0, split), &*base)) check_reparses(*url);
  return 0;
}
