// The release manifest reader over arbitrary bytes. Whether a manifest is well formed does not
// depend on the running version; one that is accepted carries a strict semantic version that
// weighs against the running one as its precedence says, an https package URL that parses, and
// a signature text; written out again as the release script writes it, it reads back the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "fuzz_check.hpp"
#include "updates/release.hpp"

using namespace quarn;

namespace {

const updates::SystemRelease& system() {
  static const updates::SystemRelease debian{"debian", "12"};
  return debian;
}

bool same(const updates::FoundUpdate& a, const updates::FoundUpdate& b) {
  return a.version == b.version && a.notes == b.notes && a.pub_date == b.pub_date && a.url == b.url &&
         a.signature == b.signature;
}

std::string manifest_of(const updates::FoundUpdate& found) {
  base::Json entry = {{"url", found.url}, {"signature", found.signature}};
  base::Json manifest = {{"version", found.version},
                         {"notes", found.notes},
                         {"pub_date", found.pub_date},
                         {"platforms", {{updates::platform_key(system()), entry}}}};
  return manifest.dump(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::SemVer current = *base::SemVer::parse("1.4.29");
  // Lowest precedence there is, so nearly every accepted manifest is an update against it.
  static const base::SemVer lowest = *base::SemVer::parse("0.0.0-0");
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto against_current = updates::read_release_manifest(text, current, system());
  auto against_lowest = updates::read_release_manifest(text, lowest, system());
  FUZZ_CHECK(against_current.has_value() == against_lowest.has_value());
  if (!against_lowest) {
    FUZZ_CHECK(against_lowest.error() == against_current.error());
    FUZZ_CHECK(against_lowest.error().starts_with("invalid release manifest: ") ||
               against_lowest.error().starts_with("the release "));
    return 0;
  }
  if (!*against_lowest) {
    FUZZ_CHECK(!*against_current);
    return 0;
  }
  const updates::FoundUpdate& found = **against_lowest;

  auto version = base::SemVer::parse(found.version);
  FUZZ_CHECK(version.has_value());
  FUZZ_CHECK(version->to_string() == found.version);
  FUZZ_CHECK(*version > lowest);
  FUZZ_CHECK((*version <=> current) == (0 <=> (current <=> *version)));
  FUZZ_CHECK(against_current->has_value() == (*version > current));
  if (*against_current) FUZZ_CHECK(same(**against_current, found));

  auto url = base::Url::parse(found.url);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(url->scheme() == "https");
  FUZZ_CHECK(url->href() == found.url);

  auto again = updates::read_release_manifest(manifest_of(found), lowest, system());
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK(same(**again, found));
  return 0;
}
