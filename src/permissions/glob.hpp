#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quarn::permissions {

// A label glob: "*" any run (none included), "?" one character, "[...]" a class ("!" or "^"
// negates, "a-z" ranges, "\" escapes). Case-sensitive; a match must cover the whole label.
class Glob {
 public:
  static base::Result<Glob> compile(std::string_view source);

  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

}  // namespace quarn::permissions
