// The control-field check over arbitrary bytes: the first line is the version the manifest
// announced, the rest what dpkg-deb printed. Fields that are read are single printable words
// and print back to the same fields; a package fits only when it is this program's at exactly
// the announced version, newer than the running one, and a refusal of another version names
// both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/semver.hpp"
#include "fuzz_check.hpp"
#include "updates/control.hpp"

using namespace quarn;

namespace {

constexpr std::string_view kName = "quarn-staging";

bool one_word(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::SemVer running = *base::SemVer::parse("1.4.29");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view announced = newline == std::string_view::npos ? input : input.substr(0, newline);
  std::string_view printed = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  auto fields = updates::parse_control_fields(printed);
  if (!fields) {
    FUZZ_CHECK(fields.error().starts_with("the update package's control fields cannot be read: "));
    return 0;
  }
  FUZZ_CHECK(one_word(fields->package));
  FUZZ_CHECK(one_word(fields->version));
  auto again = updates::parse_control_fields("Version: " + fields->version + "\nPackage: " + fields->package + "\n");
  FUZZ_CHECK(again && again->package == fields->package && again->version == fields->version);

  auto fits = updates::check_package_control(*fields, kName, announced, running);
  auto version = base::SemVer::parse(fields->version);
  bool should_fit = fields->package == kName && fields->version == announced && version && *version > running;
  FUZZ_CHECK(fits.has_value() == should_fit);
  if (!fits && fields->package == kName && fields->version != announced) {
    FUZZ_CHECK(fits.error().find(fields->version) != std::string::npos);
    FUZZ_CHECK(fits.error().find(announced) != std::string::npos);
  }
  return 0;
}
