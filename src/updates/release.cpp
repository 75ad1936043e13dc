/*
 * Works out which package, if any, a release manifest offers to this system. The os-release text
 * is reduced to an ID and a VERSION_ID, platform_key joins them into the name of one `platforms`
 * entry, and read_release_manifest looks up that entry alone. The manifest is checked in full
 * before versions are compared, so a faulty one is an error even when it offers nothing newer.
 * Failures travel as texts in base::Result, including an unknown system, which is passed in as a
 * failed result and reported only once the manifest's general members have passed.
 */
#include "updates/release.hpp"

#include <string>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kPrefix = "invalid release manifest: ";
constexpr std::string_view kUnknownSystem = "this system's release is unknown: ";

// A value of an os-release assignment: quoted as the shell would read it, or a bare word.
std::string os_release_value(std::string_view raw) {
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return std::string(raw);
  const char quote = raw.front();
  std::string value;
  // Stops at the closing quote and ignores what follows it; without a closing quote the value runs
  // to the end of the line.
  for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
    // Inside double quotes a backslash is dropped and the next character kept, even a quote:
    // "a\"b" gives a"b. Inside single quotes a backslash is an ordinary character.
    if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  return value;
}

// Both words become part of a `platforms` key, so an empty word or one with capitals, spaces or
// quotes is refused rather than altered to fit.
bool is_release_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!base::is_ascii_lower(c) && !base::is_ascii_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The where text goes straight before the message, so it is empty for the root and ends in a space
// for an entry.
base::Result<std::string> text_member(const base::Json& object, std::string_view where, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(std::string(kPrefix) + std::string(where) + "has no `" + std::string(key) + "`");
  if (!it->is_string()) {
    return base::fail(std::string(kPrefix) + std::string(where) + "`" + std::string(key) + "` is not a string");
  }
  return it->get<std::string>();
}

// The length is tested first, so callers may ask about positions past the end and get false.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// RFC 3339 date-time: 2026-01-31T12:00:00[.frac](Z|+hh:mm|-hh:mm), "T" and "Z" of either case.
bool is_rfc3339(std::string_view t) {
  // The shortest valid text is 20 characters: 19 of date and time and a one-letter zone. This test
  // comes before the fixed positions are indexed, and it also makes t[19] readable below.
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2)) {
    return false;
  }
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) return false;
  auto number = [&](std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  // A second of 60 is let through because RFC 3339 allows leap seconds.
  if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31 || number(11) > 23 || number(14) > 59 ||
      number(17) > 60) {
    return false;
  }
  std::size_t at = 19;
  if (t[at] == '.') {
    std::size_t start = ++at;
    while (at < t.size() && base::is_ascii_digit(t[at])) ++at;
    // A point must be followed by at least one digit.
    if (at == start) return false;
  }
  // With "2026-01-31T12:00:00.25+02:00" the fraction moves at from 19 to 22, which leaves
  // "+02:00". The number lambda indexes the whole text, hence at + 1 for the hours and at + 4 for
  // the minutes.
  std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
         digits(zone, 4, 2) && number(at + 1) <= 23 && number(at + 4) <= 59;
}

}  // namespace

base::Result<SystemRelease> parse_os_release(std::string_view text) {
  SystemRelease release{"linux", ""};
  bool has_version = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = base::trim_ascii_space(text.substr(0, end));
    // The last line may lack a newline; the whole rest is then removed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto equals = line.find('=');
    if (line.starts_with('#') || equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    // A key given twice keeps its last value.
    if (key == "ID") release.id = os_release_value(line.substr(equals + 1));
    if (key == "VERSION_ID") {
      release.version_id = os_release_value(line.substr(equals + 1));
      has_version = true;
    }
  }
  // Tells an absent VERSION_ID from an empty one, which is_release_word refuses below with its own
  // message.
  if (!has_version) return base::fail(std::string(kUnknownSystem) + "no VERSION_ID");
  if (!is_release_word(release.id)) return base::fail(std::string(kUnknownSystem) + "ID " + release.id);
  if (!is_release_word(release.version_id)) {
    return base::fail(std::string(kUnknownSystem) + "VERSION_ID " + release.version_id);
  }
  return release;
}

base::Result<SystemRelease> read_os_release(const std::vector<std::filesystem::path>& files) {
  std::string why;
  for (const auto& file : files) {
    auto text = base::read_record_file(file);
    if (!text) {
      // Only the first file's reading error is kept, to be reported if none of the files can be
      // read.
      if (why.empty()) why = std::string(kUnknownSystem) + file.string() + ": " + text.error();
      continue;
    }
    auto release = parse_os_release(*text);
    // The first readable file decides: when its text is unusable, later files are not tried.
    if (!release) return base::fail(release.error() + " in " + file.string());
    return release;
  }
  return base::fail(why.empty() ? std::string(kUnknownSystem) + "no os-release" : why);
}

std::string platform_key(const SystemRelease& release) {
  return std::string(kPlatformKey) + "-" + release.id + "-" + release.version_id;
}

base::Result<std::optional<FoundUpdate>> read_release_manifest(std::string_view text, const base::SemVer& current,
                                                               const base::Result<SystemRelease>& system) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::fail(std::string(kPrefix) + parsed.error());
  const base::Json& root = *parsed;
  if (!root.is_object()) return base::fail(std::string(kPrefix) + "not a JSON object");

  FoundUpdate found;
  auto version = text_member(root, "", "version");
  if (!version) return std::unexpected(version.error());
  auto semver = base::SemVer::parse(*version);
  if (!semver) {
    return base::fail(std::string(kPrefix) + "`version` " + *version + " is not a semantic version: " + semver.error());
  }
  auto notes = text_member(root, "", "notes");
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = text_member(root, "", "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (!is_rfc3339(*pub_date)) {
    return base::fail(std::string(kPrefix) + "`pub_date` " + *pub_date + " is not an RFC 3339 date-time");
  }

  auto platforms = root.find("platforms");
  if (platforms == root.end()) return base::fail(std::string(kPrefix) + "has no `platforms`");
  if (!platforms->is_object()) return base::fail(std::string(kPrefix) + "`platforms` is not an object");
  // Another release's package may need libraries this system lacks: its own or none.
  if (!system) {
    return base::fail("the release " + *version + " has no package for this system: " + system.error());
  }
  const std::string key = platform_key(*system);
  auto entry = platforms->find(key);
  if (entry == platforms->end()) {
    return base::fail("the release " + *version + " has no package for " + system->id + " " + system->version_id +
                      " (no `" + key + "` entry in `platforms`)");
  }
  if (!entry->is_object()) return base::fail(std::string(kPrefix) + "`platforms." + key + "` is not an object");
  // The trailing space lets text_member produce "`platforms.linux-x86_64-debian-13` has no `url`".
  const std::string where = "`platforms." + key + "` ";
  auto url = text_member(*entry, where, "url");
  if (!url) return std::unexpected(url.error());
  // The loop stops checking once an update is found, so a package address that could never be
  // fetched would hold the user on that release until a restart.
  auto package = base::Url::parse(*url);
  if (!package || package->scheme() != "https") {
    return base::fail(std::string(kPrefix) + where + "`url` is not an https URL");
  }
  auto signature = text_member(*entry, where, "signature");
  if (!signature) return std::unexpected(signature.error());

  // An empty optional is a success without an update, so the update loop goes on checking.
  if (*semver <= current) return std::optional<FoundUpdate>();
  // The strings are moved only now, since the error messages above still quote the version.
  found.version = std::move(*version);
  found.notes = std::move(*notes);
  found.pub_date = std::move(*pub_date);
  // The parsed form: what the download asks for is exactly what was checked here.
  found.url = package->href();
  found.signature = std::move(*signature);
  return std::optional<FoundUpdate>(std::move(found));
}

}  // namespace quarn::updates
