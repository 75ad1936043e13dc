#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "local_runner/authorize.hpp"
#include "shell/window.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kInvalidJob = "Invalid job";
inline constexpr std::string_view kReviewTooLarge = "Local review request is too large";
inline constexpr std::size_t kJobIdBytes = 36;
inline constexpr std::size_t kMaxReviewRequestBytes = 8192;
// Ours: a blocking part whose job was dropped before it ran (the runtime shutting down).
inline constexpr std::string_view kBlockingPartLost = "the blocking part ended without a result";

using BlockingPart = std::function<base::Result<base::Json>()>;

// The blocking part runs on the blocking pool while the calling worker waits for it. Its value
// or error text is the answer, unchanged; a part that ends by a fault answers the runtime's text
// for it, or `incomplete_text` when one is given.
base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part,
                                           std::optional<std::string_view> incomplete_text = std::nullopt);

// A runner command after the router read its arguments: `authorize`, then the command's own
// test in the asynchronous part (may be empty), then its blocking part, which receives the
// checked workspace id. A refusal at any step is the answer and nothing later runs.
struct Frame {
  std::function<base::Status()> own_test;
  std::function<base::Result<base::Json>(WorkspaceId)> blocking_part;
  std::optional<std::string_view> incomplete_text;
};
base::Result<base::Json> run_frame(base::Runtime& runtime, const shell::Window& caller, std::string_view workspace_id,
                                   Frame frame);

// Own tests of `local_runner_interrupt` and `local_runner_review`.
base::Status check_job_id(std::string_view job_id);
base::Status check_review_request(const base::Json& request);

}  // namespace quarn::local_runner
