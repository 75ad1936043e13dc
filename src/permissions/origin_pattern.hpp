#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quarn::permissions {

// The remote pattern of a grant. The table holds one pattern text, an origin of the form
// "https://" + host, so this matcher takes only "http://" or "https://", a literal host, an
// optional literal port and an optional lone "/": it refuses wildcards, named groups, paths,
// queries, fragments and credentials rather than guess at their meaning. A compiled pattern
// matches every page of exactly that scheme, host and port, whatever its path, query and
// fragment.
class OriginPattern {
 public:
  static base::Result<OriginPattern> compile(std::string_view source);

  // False for anything that is not an absolute URL of that origin, including URLs with
  // credentials.
  bool matches(std::string_view url) const;
  const std::string& source() const { return source_; }
  // "scheme://host[:port]", the port only when it is not the scheme's default.
  std::string origin() const;

 private:
  std::string source_;
  std::string scheme_;
  std::string host_;
  std::string port_;  // empty for the scheme's default port
};

}  // namespace quarn::permissions
