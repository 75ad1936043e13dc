// The release manifest: what counts as an update and what is refused with which text.

#include "updates/release.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace quarn::updates {
namespace {

using base::Json;

Json manifest(const std::string& version) {
  return {{"version", version},
          {"notes", "Faster start"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms",
           {{"linux-x86_64", {{"url", "https://releases.example/q.deb"}, {"signature", "untrusted comment: x\n"}}},
            {"windows-x86_64", {{"url", "https://releases.example/q.msi"}, {"signature", "s"}}}}}};
}

const base::SemVer kCurrent = *base::SemVer::parse("0.0.29");

TEST(ReleaseManifest, NewerVersionIsAnUpdateWithItsLinuxEntry) {
  auto found = read_release_manifest(manifest("0.0.30").dump(), kCurrent);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.0.30");
  EXPECT_EQ((*found)->notes, "Faster start");
  EXPECT_EQ((*found)->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*found)->url, "https://releases.example/q.deb");
  EXPECT_EQ((*found)->signature, "untrusted comment: x\n");
}

TEST(ReleaseManifest, VersionsAreWeighedBySemanticPrecedence) {
  struct Case {
    std::string version;
    bool update;
  } cases[] = {
      {"0.0.30", true},        {"0.1.0", true},          {"1.0.0", true},
      {"0.0.29", false},       {"0.0.29+build.7", false},  // build metadata does not count
      {"0.0.28", false},       {"0.0.29-rc.1", false},     // a pre-release sorts before its release
      {"0.0.30-rc.1", true},   {"0.0.100", true},          // numbers, not text: 100 > 29
  };
  for (const auto& c : cases) {
    auto found = read_release_manifest(manifest(c.version).dump(), kCurrent);
    ASSERT_TRUE(found) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.version;
  }
}

TEST(ReleaseManifest, BrokenManifestsAreErrorsThatSayWhy) {
  auto without = [](std::initializer_list<std::string> path) {
    Json m = manifest("0.0.30");
    Json* at = &m;
    std::vector<std::string> keys(path);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) at = &(*at)[keys[i]];
    at->erase(keys.back());
    return m.dump();
  };
  auto with = [](const std::string& key, Json value) {
    Json m = manifest("0.0.30");
    m[key] = std::move(value);
    return m.dump();
  };
  Json only_windows = manifest("0.0.30");
  only_windows["platforms"].erase("linux-x86_64");
  Json url_number = manifest("0.0.30");
  url_number["platforms"]["linux-x86_64"]["url"] = 7;
  auto with_url = [](const std::string& url) {
    Json m = manifest("0.0.30");
    m["platforms"]["linux-x86_64"]["url"] = url;
    return m.dump();
  };
  const std::string not_https = "invalid release manifest: `platforms.linux-x86_64` `url` is not an https URL";

  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"not JSON", "{\"version\": ", "invalid release manifest: "},
      {"not an object", "[1]", "invalid release manifest: not a JSON object"},
      {"no version", without({"version"}), "invalid release manifest: has no `version`"},
      {"version not text", with("version", 30), "invalid release manifest: `version` is not a string"},
      {"version not semver", with("version", "v0.0.30"),
       "invalid release manifest: `version` v0.0.30 is not a semantic version: "},
      {"no notes", without({"notes"}), "invalid release manifest: has no `notes`"},
      {"no pub_date", without({"pub_date"}), "invalid release manifest: has no `pub_date`"},
      {"pub_date not RFC 3339", with("pub_date", "1 Dec 2026"),
       "invalid release manifest: `pub_date` 1 Dec 2026 is not an RFC 3339 date-time"},
      {"no platforms", without({"platforms"}), "invalid release manifest: has no `platforms`"},
      {"platforms not an object", with("platforms", Json::array()),
       "invalid release manifest: `platforms` is not an object"},
      {"no linux entry", only_windows.dump(), "invalid release manifest: no `linux-x86_64` entry in `platforms`"},
      {"no url", without({"platforms", "linux-x86_64", "url"}),
       "invalid release manifest: `platforms.linux-x86_64` has no `url`"},
      {"no signature", without({"platforms", "linux-x86_64", "signature"}),
       "invalid release manifest: `platforms.linux-x86_64` has no `signature`"},
      {"url not text", url_number.dump(), "invalid release manifest: `platforms.linux-x86_64` `url` is not a string"},
      {"url plain http", with_url("http://releases.example/q.deb"), not_https},
      {"url without scheme", with_url("releases.example/q.deb"), not_https},
      {"url without host", with_url("https://"), not_https},
      {"url with a bad port", with_url("https://releases.example:99999/q.deb"), not_https},
  };
  for (const auto& c : cases) {
    auto found = read_release_manifest(c.text, kCurrent);
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(found.error().starts_with(c.error)) << c.name << ": " << found.error();
  }
}

// The download refuses an address that does not start "https://", and hands the text to a
// client that does not parse it as a browser would: the release keeps the parsed address.
TEST(ReleaseManifest, PackageUrlIsKeptInItsParsedForm) {
  struct Case {
    std::string url, kept;
  } cases[] = {
      {"https://releases.example/q.deb", "https://releases.example/q.deb"},
      {"https:releases.example/q.deb", "https://releases.example/q.deb"},
      {"HTTPS://Releases.Example:443/a b/../q.deb", "https://releases.example/q.deb"},
      {" https://releases.example/q 1.deb\n", "https://releases.example/q%201.deb"},
  };
  for (const auto& c : cases) {
    Json m = manifest("0.0.30");
    m["platforms"]["linux-x86_64"]["url"] = c.url;
    auto found = read_release_manifest(m.dump(), kCurrent);
    ASSERT_TRUE(found && *found) << c.url;
    EXPECT_EQ((*found)->url, c.kept) << c.url;
  }
}

TEST(ReleaseManifest, OlderManifestStillHasToBeWellFormed) {
  Json m = manifest("0.0.1");
  m["platforms"].erase("linux-x86_64");
  EXPECT_FALSE(read_release_manifest(m.dump(), kCurrent));
}

TEST(ReleaseManifest, PubDateForms) {
  struct Case {
    std::string date;
    bool valid;
  } cases[] = {
      {"2026-12-01T10:00:00Z", true},      {"2026-12-01T10:00:00.123Z", true}, {"2026-12-01t10:00:00z", true},
      {"2026-12-01T10:00:00+02:00", true}, {"2026-12-01T10:00:00-05:30", true},
      {"2026-12-01", false},               {"2026-13-01T10:00:00Z", false},     {"2026-12-01T24:00:00Z", false},
      {"2026-12-01T10:00:00", false},      {"2026-12-01T10:00:00+2:00", false}, {"2026-12-01T10:00:00.Z", false},
  };
  for (const auto& c : cases) {
    Json m = manifest("0.0.30");
    m["pub_date"] = c.date;
    EXPECT_EQ(read_release_manifest(m.dump(), kCurrent).has_value(), c.valid) << c.date;
  }
}

}  // namespace
}  // namespace quarn::updates
