#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quarn::base {

// A Semantic Versioning 2.0.0 version: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], strict (no "v",
// no leading zeros in numbers, no empty identifiers).
struct SemVer {
  // A pre-release identifier: numeric ones compare as numbers and below alphanumeric ones.
  using PreRelease = std::variant<std::uint64_t, std::string>;

  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<PreRelease> pre;
  std::vector<std::string> build;

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: build metadata is ignored; a pre-release sorts before its release.
  std::strong_ordering operator<=>(const SemVer& other) const;
  // Same precedence (build metadata ignored), as the ordering says.
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace quarn::base
