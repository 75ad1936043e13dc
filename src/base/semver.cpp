/*
 * Turns version text into a SemVer and back, and orders two versions by precedence. Parsing cuts
 * off the build part, then the pre-release, and checks every piece strictly, so a version that
 * came from parse prints back as the same text. All-digit pre-release identifiers are stored as
 * numbers and the others as texts, and the comparison relies on that split.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/ascii.hpp"

namespace quarn::base {

namespace {

constexpr std::string_view kInvalid = "invalid semantic version: ";

bool digit(char c) { return is_ascii_digit(c); }
bool ident_char(char c) { return is_ascii_alnum(c) || c == '-'; }

// Digits only, no leading zero (except "0" itself), within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), digit)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen: at 1844674407370955161 a next digit of 5 just
    // reaches the 64-bit maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers depend on this to reject missing identifiers.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return fail(std::string(kInvalid) + "\"" + std::string(text) + "\""); };
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;
  // The build part must go first because it may hold a '-' itself: in "1.0.0+a-b" there is no
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (auto minus = rest.find('-'); minus != std::string_view::npos) {
    pre_text = rest.substr(minus + 1);
    rest = rest.substr(0, minus);
    has_pre = true;
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  SemVer version;
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = number(core[i]);
    if (!value) return bad();
    *fields[i] = *value;
  }
  if (has_pre) {
    for (auto id : split(pre_text, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), ident_char)) return bad();
      // Only all-digit identifiers face the leading-zero rule: "1.0.0-01" fails, while "1.0.0-0a"
      // is kept as text.
      if (std::all_of(id.begin(), id.end(), digit)) {
        auto value = number(id);
        if (!value) return bad();
        version.pre.emplace_back(*value);
      } else {
        version.pre.emplace_back(std::string(id));
      }
    }
  }
  if (has_build) {
    for (auto id : split(build_text, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), ident_char)) return bad();
      // Build identifiers stay texts even when all digits, so "+001" keeps its zeros.
      version.build.emplace_back(id);
    }
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    text += i == 0 ? "-" : ".";
    if (const auto* n = std::get_if<std::uint64_t>(&pre[i])) text += std::to_string(*n);
    else text += std::get<std::string>(pre[i]);
  }
  for (std::size_t i = 0; i < build.size(); ++i) text += (i == 0 ? "+" : ".") + build[i];
  return text;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // false orders before true, so the side that has a pre-release is the lesser: 1.0.0-alpha comes
  // before 1.0.0.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const auto &a = pre[i], &b = other.pre[i];
    // variant ordering puts numbers (index 0) before texts, as precedence wants.
    if (a.index() != b.index()) return a.index() <=> b.index();
    if (const auto* n = std::get_if<std::uint64_t>(&a)) {
      if (auto c = *n <=> std::get<std::uint64_t>(b); c != 0) return c;
    } else if (auto c = std::get<std::string>(a).compare(std::get<std::string>(b)); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: alpha comes before alpha.1.
  return pre.size() <=> other.pre.size();
}

}  // namespace quarn::base
