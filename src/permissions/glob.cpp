/*
 * Validates label globs once and then matches them straight from their source text, with no parsed
 * form in between. compile() refuses an unclosed class and a trailing backslash, and the matcher
 * depends on that because it does not check for either again. Both use class_end, so they agree on
 * where a class stops. Matching goes byte by byte, so "?" takes one byte of a multi-byte
 * character.
 */
#include "permissions/glob.hpp"

#include <cstddef>

namespace quarn::permissions {

namespace {

constexpr std::string_view kUnclosedClass = "unclosed character class in glob: ";
constexpr std::string_view kTrailingEscape = "trailing escape in glob: ";

// Index just past the class that opens at `open` ('['), or npos when it never closes.
std::size_t class_end(std::string_view glob, std::size_t open) {
  std::size_t i = open + 1;
  if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) ++i;
  // A ']' right after the opening (or its negation) is a member, not the end.
  if (i < glob.size() && glob[i] == ']') ++i;
  // An escaped "]" does not close the class. A backslash as the last character moves i past the
  // end, and the result is npos.
  for (; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
      continue;
    }
    if (glob[i] == ']') return i + 1;
  }
  return std::string_view::npos;
}

bool class_matches(std::string_view cls, char c) {
  // cls is the text between '[' and ']'.
  std::size_t i = 0;
  bool negated = false;
  if (i < cls.size() && (cls[i] == '!' || cls[i] == '^')) {
    negated = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < cls.size()) {
    char lo = cls[i];
    if (lo == '\\' && i + 1 < cls.size()) lo = cls[++i];
    else if (lo == ']' && !first) break;
    ++i;
    first = false;
    char hi = lo;
    // A "-" counts as a range only with something after it: in "[a-]" the text is "a-", so both
    // "a" and "-" are members.
    if (i + 1 < cls.size() && cls[i] == '-') {
      hi = cls[i + 1];
      if (hi == '\\' && i + 2 < cls.size()) {
        hi = cls[i + 2];
        ++i;
      }
      i += 2;
    }
    // Compared as unsigned, so bytes above 127 order the same whether or not char is signed.
    auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) hit = true;
  }
  return hit != negated;
}

bool match_from(std::string_view glob, std::string_view label) {
  std::size_t g = 0, s = 0;
  // Resume point of the last '*': retry with it swallowing one more character.
  std::size_t star_g = std::string_view::npos, star_s = 0;
  // With "a*c" on "abcc", the star first takes nothing, then "b", then "bc" after the glob ran out
  // too early, and the last "c" completes the match. Retrying just the latest star is enough,
  // since it can absorb whatever an earlier one would.
  while (s < label.size()) {
    if (g < glob.size()) {
      char p = glob[g];
      if (p == '*') {
        star_g = ++g;
        star_s = s;
        continue;
      }
      if (p == '?') {
        ++g;
        ++s;
        continue;
      }
      if (p == '[') {
        std::size_t end = class_end(glob, g);
        // end lies one past the "]", so the length drops both brackets: "[ab]" at 0 has end 4 and
        // gives the two characters "ab".
        if (class_matches(glob.substr(g + 1, end - g - 2), label[s])) {
          g = end;
          ++s;
          continue;
        }
      } else {
        // Reading the next character needs no bounds check because compile() refuses a trailing
        // backslash.
        if (p == '\\') p = glob[++g];
        if (p == label[s]) {
          ++g;
          ++s;
          continue;
        }
      }
    }
    if (star_g == std::string_view::npos) return false;
    g = star_g;
    s = ++star_s;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace

base::Result<Glob> Glob::compile(std::string_view source) {
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\') {
      if (i + 1 == source.size()) return base::fail(std::string(kTrailingEscape) + std::string(source));
      ++i;
    } else if (source[i] == '[') {
      std::size_t end = class_end(source, i);
      if (end == std::string_view::npos) return base::fail(std::string(kUnclosedClass) + std::string(source));
      // Lands on the closing "]" so that the loop's own step moves past it; characters inside the
      // class are not examined again.
      i = end - 1;
    }
  }
  Glob glob;
  glob.source_ = std::string(source);
  return glob;
}

bool Glob::matches(std::string_view label) const { return match_from(source_, label); }

}  // namespace quarn::permissions
