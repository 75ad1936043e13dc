// The release manifest: what counts as an update and what is refused with which text.

#include "updates/release.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace quarn::updates {
namespace {

using base::Json;

// A complete, valid manifest, returned as Json so that a test can spoil one part and leave the
// rest in order. The Windows entry is there to be passed over.
Json manifest(const std::string& version) {
  return {{"version", version},
          {"notes", "Faster start"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms",
           {{"linux-x86_64-debian-12",
             {{"url", "https://releases.example/q.deb"}, {"signature", "untrusted comment: x\n"}}},
            {"windows-x86_64", {{"url", "https://releases.example/q.msi"}, {"signature", "s"}}}}}};
}

// The running version in these tests. 1.4.29 lets the table below tell numeric from textual order,
// since "1.4.100" sorts before it as text.
const base::SemVer kCurrent = *base::SemVer::parse("1.4.29");
// A Result and not a plain value, because finding out the system's release can itself fail; a
// later test passes such a failure.
const base::Result<SystemRelease> kSystem = SystemRelease{"debian", "12"};

TEST(ReleaseManifest, NewerVersionIsAnUpdateWithItsLinuxEntry) {
  auto found = read_release_manifest(manifest("1.4.30").dump(), kCurrent, kSystem);
  ASSERT_TRUE(found) << found.error();
  // There are two layers: the outer result is an error for a manifest that cannot be used, and the
  // inner optional is empty when there is nothing newer.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.4.30");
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
      {"1.4.30", true},        {"1.5.0", true},          {"2.0.0", true},
      {"1.4.29", false},       {"1.4.29+build.7", false},  // build metadata does not count
      {"1.4.28", false},       {"1.4.29-rc.1", false},     // a pre-release sorts before its release
      {"1.4.30-rc.1", true},   {"1.4.100", true},          // numbers, not text: 100 > 29
  };
  for (const auto& c : cases) {
    auto found = read_release_manifest(manifest(c.version).dump(), kCurrent, kSystem);
    // A version that is not newer is still a success; has_value() below then looks at the inner
    // layer.
    ASSERT_TRUE(found) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.version;
  }
}

TEST(ReleaseManifest, BrokenManifestsAreErrorsThatSayWhy) {
  // Walks to the parent of the last key and erases that key there. For {"platforms",
  // "linux-x86_64-debian-12", "url"} it descends twice and erases "url"; with a single key the
  // loop does not run and the erase is at the top. The path must not be empty.
  auto without = [](std::initializer_list<std::string> path) {
    Json m = manifest("1.4.30");
    Json* at = &m;
    std::vector<std::string> keys(path);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) at = &(*at)[keys[i]];
    at->erase(keys.back());
    return m.dump();
  };
  // Replaces a top-level field; fields inside the platform entry are set by the helpers below.
  auto with = [](const std::string& key, Json value) {
    Json m = manifest("1.4.30");
    m[key] = std::move(value);
    return m.dump();
  };
  // `platforms` still has its Windows entry, so this is a well-formed release that merely lacks a
  // package for this system. Its text accordingly does not call the manifest invalid.
  Json only_windows = manifest("1.4.30");
  only_windows["platforms"].erase("linux-x86_64-debian-12");
  Json url_number = manifest("1.4.30");
  url_number["platforms"]["linux-x86_64-debian-12"]["url"] = 7;
  auto with_url = [](const std::string& url) {
    Json m = manifest("1.4.30");
    m["platforms"]["linux-x86_64-debian-12"]["url"] = url;
    return m.dump();
  };
  auto with_entry = [](Json entry) {
    Json m = manifest("1.4.30");
    m["platforms"]["linux-x86_64-debian-12"] = std::move(entry);
    return m.dump();
  };
  // Shared by four addresses: plain http, no scheme, no host, and port 99999, which is above the
  // highest port, 65535.
  const std::string not_https =
      "invalid release manifest: `platforms.linux-x86_64-debian-12` `url` is not an https URL";

  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"not JSON", "{\"version\": ", "invalid release manifest: "},
      {"not an object", "[1]", "invalid release manifest: not a JSON object"},
      {"no version", without({"version"}), "invalid release manifest: has no `version`"},
      {"version not text", with("version", 30), "invalid release manifest: `version` is not a string"},
      {"version not semver", with("version", "v1.4.30"),
       "invalid release manifest: `version` v1.4.30 is not a semantic version: "},
      {"no notes", without({"notes"}), "invalid release manifest: has no `notes`"},
      {"no pub_date", without({"pub_date"}), "invalid release manifest: has no `pub_date`"},
      {"pub_date not RFC 3339", with("pub_date", "1 Dec 2026"),
       "invalid release manifest: `pub_date` 1 Dec 2026 is not an RFC 3339 date-time"},
      {"no platforms", without({"platforms"}), "invalid release manifest: has no `platforms`"},
      {"platforms not an object", with("platforms", Json::array()),
       "invalid release manifest: `platforms` is not an object"},
      {"no entry for this system", only_windows.dump(),
       "the release 1.4.30 has no package for debian 12 (no `linux-x86_64-debian-12` entry in `platforms`)"},
      {"entry not an object", with_entry(Json::array()),
       "invalid release manifest: `platforms.linux-x86_64-debian-12` is not an object"},
      {"no url", without({"platforms", "linux-x86_64-debian-12", "url"}),
       "invalid release manifest: `platforms.linux-x86_64-debian-12` has no `url`"},
      {"no signature", without({"platforms", "linux-x86_64-debian-12", "signature"}),
       "invalid release manifest: `platforms.linux-x86_64-debian-12` has no `signature`"},
      {"url not text", url_number.dump(),
       "invalid release manifest: `platforms.linux-x86_64-debian-12` `url` is not a string"},
      {"url plain http", with_url("http://releases.example/q.deb"), not_https},
      {"url without scheme", with_url("releases.example/q.deb"), not_https},
      {"url without host", with_url("https://"), not_https},
      {"url with a bad port", with_url("https://releases.example:99999/q.deb"), not_https},
  };
  for (const auto& c : cases) {
    auto found = read_release_manifest(c.text, kCurrent, kSystem);
    ASSERT_FALSE(found) << c.name;
    // Compared by prefix, because for broken JSON and for a bad version the parser's own words
    // follow the fixed part.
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
    Json m = manifest("1.4.30");
    m["platforms"]["linux-x86_64-debian-12"]["url"] = c.url;
    auto found = read_release_manifest(m.dump(), kCurrent, kSystem);
    ASSERT_TRUE(found && *found) << c.url;
    EXPECT_EQ((*found)->url, c.kept) << c.url;
  }
}

TEST(ReleaseManifest, OlderManifestStillHasToBeWellFormed) {
  // 1.4.1 is older than the running 1.4.29 and would not be offered anyway. The missing entry must
  // be an error all the same, so a faulty release is noticed by programs that are already up to
  // date.
  Json m = manifest("1.4.1");
  m["platforms"].erase("linux-x86_64-debian-12");
  EXPECT_FALSE(read_release_manifest(m.dump(), kCurrent, kSystem));
}

TEST(ReleaseManifest, PubDateForms) {
  // The time and an offset are required, and the offset's hour takes two digits. A fraction needs
  // at least one digit after the point. Small "t" and "z" are accepted, while month 13 and hour 24
  // are out of range.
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
    Json m = manifest("1.4.30");
    m["pub_date"] = c.date;
    // This looks at the outer result: a bad date makes the whole manifest an error, not a release
    // without an update.
    EXPECT_EQ(read_release_manifest(m.dump(), kCurrent, kSystem).has_value(), c.valid) << c.date;
  }
}

// Another release's package may need libraries this system lacks: it is never taken, the entry
// older programs read included.
TEST(ReleaseManifest, OnlyThePackageOfThisSystemsReleaseIsTaken) {
  Json m = manifest("1.4.30");
  // The new entries have addresses and signatures of their own, so the values found below show
  // which entry was read.
  m["platforms"]["linux-x86_64-debian-13"] = {{"url", "https://releases.example/q13.deb"}, {"signature", "s13"}};
  m["platforms"]["linux-x86_64"] = {{"url", "https://releases.example/q12.deb"}, {"signature", "s12"}};
  auto thirteen = read_release_manifest(m.dump(), kCurrent, SystemRelease{"debian", "13"});
  // error() may be read only from a failed result, so the message first asks whether the trouble
  // is a missing update instead.
  ASSERT_TRUE(thirteen && *thirteen) << (thirteen ? "no update" : thirteen.error());
  EXPECT_EQ((*thirteen)->url, "https://releases.example/q13.deb");
  EXPECT_EQ((*thirteen)->signature, "s13");

  // The plain `linux-x86_64` entry stays in, with a package that would look usable for debian 12.
  // Falling back to it would turn the first case into a success.
  m["platforms"].erase("linux-x86_64-debian-12");
  struct Case {
    std::string name;
    // The last case holds a failure here, and its reason must come through at the end of the
    // manifest's own error text.
    base::Result<SystemRelease> system;
    std::string error;
  } cases[] = {
      {"a release without one", SystemRelease{"debian", "12"},
       "the release 1.4.30 has no package for debian 12 (no `linux-x86_64-debian-12` entry in `platforms`)"},
      {"another system", SystemRelease{"ubuntu", "24.04"},
       "the release 1.4.30 has no package for ubuntu 24.04 (no `linux-x86_64-ubuntu-24.04` entry in `platforms`)"},
      {"a system whose release is unknown", base::fail("this system's release is unknown: no VERSION_ID"),
       "the release 1.4.30 has no package for this system: this system's release is unknown: no VERSION_ID"},
  };
  for (const auto& c : cases) {
    auto found = read_release_manifest(m.dump(), kCurrent, c.system);
    // A newer release without a fitting package is an error and not "no update", so the user can
    // learn that it exists.
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), c.error) << c.name;
  }
}

TEST(OsRelease, FieldsAsTheShellReadsThem) {
  // `release` is empty where a failure is expected, and `error` counts only then. A missing ID
  // falls back to "linux", but a missing VERSION_ID has no default. Both values go into the
  // entry's name, as in `linux-x86_64-ubuntu-24.04`, so a space or a slash in them is refused
  // instead of being passed on.
  struct Case {
    std::string name, text;
    std::optional<std::pair<std::string, std::string>> release;
    std::string error;
  } cases[] = {
      {"Debian 13",
       "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nVERSION_ID=\"13\"\nVERSION_CODENAME=trixie\nID=debian\n",
       std::pair{"debian", "13"}, ""},
      {"single quotes, escapes, comments", "# ID=fedora\nID='debian'\n  VERSION_ID=\"1\\2\"\n",
       std::pair{"debian", "12"}, ""},
      {"no ID is linux", "VERSION_ID=7\n", std::pair{"linux", "7"}, ""},
      {"no newline at the end", "ID=ubuntu\nVERSION_ID=\"24.04\"", std::pair{"ubuntu", "24.04"}, ""},
      {"testing has no version", "ID=debian\nVERSION_CODENAME=forky\n", std::nullopt,
       "this system's release is unknown: no VERSION_ID"},
      {"a version that is no word", "ID=debian\nVERSION_ID=\"13 trixie\"\n", std::nullopt,
       "this system's release is unknown: VERSION_ID 13 trixie"},
      {"an id that is no word", "ID=\"Debian/GNU\"\nVERSION_ID=13\n", std::nullopt,
       "this system's release is unknown: ID Debian/GNU"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_os_release(c.text);
    if (c.release) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
      EXPECT_EQ(parsed->id, c.release->first) << c.name;
      EXPECT_EQ(parsed->version_id, c.release->second) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // The text names the field at fault and repeats its value, so an odd os-release file can be
      // recognised from the message.
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::updates
