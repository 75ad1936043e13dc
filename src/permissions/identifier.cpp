/*
 * Checks the text of a permission identifier and splits it into manifest prefix and name. The
 * checks run in order, and the first to fail supplies the reason in the error.
 */
#include "permissions/identifier.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace quarn::permissions {

namespace {

constexpr std::string_view kInvalid = "invalid permission identifier: ";
constexpr std::string_view kCorePrefix = "core:";

// Leaving out the underscore also means that no parsed prefix can equal kAppManifestKey.
bool allowed_char(char c) {
  return base::is_ascii_alnum(c) || c == '-' || c == ':';
}

base::Result<Identifier> invalid(std::string_view text, std::string_view why) {
  return base::fail(std::string(kInvalid) + "\"" + std::string(text) + "\" (" + std::string(why) + ")");
}

}  // namespace

base::Result<Identifier> Identifier::parse(std::string_view text) {
  if (text.empty()) return invalid(text, "empty");
  if (text.size() > kMaxLength) return invalid(text, "longer than 116 characters");
  if (!std::all_of(text.begin(), text.end(), allowed_char))
    return invalid(text, "only ASCII letters, digits, hyphens and colons");
  if (text.front() == '-' || text.back() == '-') return invalid(text, "begins or ends with a hyphen");
  if (text.find("-:") != std::string_view::npos) return invalid(text, "colon after a hyphen");
  auto colons = std::count(text.begin(), text.end(), ':');
  if (colons > 1 && !text.starts_with(kCorePrefix)) return invalid(text, "more than one colon");
  // Still needed for core identifiers: "core::x" passes the colon count above and is stopped here.
  if (text.front() == ':' || text.back() == ':' || text.find("::") != std::string_view::npos)
    return invalid(text, "empty prefix or name");

  Identifier id;
  id.text = std::string(text);
  // The prefix must equal a catalogue key, hence the last colon: "core:window:allow-close" gives
  // "core:window" and "allow-close". Without a colon the prefix stays unset.
  if (auto last = text.rfind(':'); last != std::string_view::npos) {
    id.prefix = std::string(text.substr(0, last));
    id.name = std::string(text.substr(last + 1));
  } else {
    id.name = id.text;
  }
  return id;
}

}  // namespace quarn::permissions
