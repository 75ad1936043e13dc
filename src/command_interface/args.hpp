#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/invocation.hpp"

namespace quarn::command_interface {

enum class ArgKind {
  Text,     // a string, taken unchanged
  Flag,     // true or false
  Indexes,  // an array of non-negative 64-bit integers
  Any,      // any JSON value, null included
};

enum class Need { Required, Optional };

// Reads one page argument. The value comes back as it stood in the payload, moved out of it
// (a call reads each key once); nullopt means an optional argument that was not given (absent
// or null). Failures carry the page-facing text "invalid args `k` for command `c`: " and the
// reason; a value nested deeper than base::kMaxJsonDepth is refused with base::kJsonTooDeep.
base::Result<std::optional<base::Json>> read_arg(std::string_view command, shell::Payload& payload,
                                                 std::string_view key, ArgKind kind, Need need);

}  // namespace quarn::command_interface
