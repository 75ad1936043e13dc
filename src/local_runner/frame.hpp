#pragma once

#include <functional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quarn::local_runner {

// Ours: a blocking part whose job was dropped before it ran (the runtime shutting down).
inline constexpr std::string_view kBlockingPartLost = "the blocking part ended without a result";

using BlockingPart = std::function<base::Result<base::Json>()>;

// The last steps of every runner command, after its arguments were read, `authorize` passed and
// its own test (if any) passed: the blocking part runs on the blocking pool and this waits for
// it on the calling worker. Its value or error text is the answer, unchanged; a part that ends
// by a fault answers the runtime's text for it, or `incomplete_text` when one is given.
base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part);
base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part, std::string_view incomplete_text);

}  // namespace quarn::local_runner
