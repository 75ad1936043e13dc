#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quarn::permissions {

// Names a permission or permission set: an optional manifest prefix and a name, e.g.
// "allow-open-external", "opener:allow-open-url", "core:window:allow-start-dragging".
struct Identifier {
  static constexpr std::size_t kMaxLength = 116;

  // Letters, digits and hyphens with colons between prefix and name; at most kMaxLength long;
  // no hyphen at either end and no colon right after a hyphen; only "core:" identifiers hold
  // more than one colon (the prefix then runs to the last one).
  static base::Result<Identifier> parse(std::string_view text);

  std::string text;
  std::optional<std::string> prefix;  // none: the application's own manifest
  std::string name;

  friend bool operator==(const Identifier& a, const Identifier& b) { return a.text == b.text; }
};

}  // namespace quarn::permissions
