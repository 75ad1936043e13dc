#include "local_runner/frame.hpp"

#include <future>
#include <string>

namespace quarn::local_runner {

base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part,
                                           std::optional<std::string_view> incomplete_text) {
  auto future = runtime.blocking(std::move(part));
  base::Result<base::Result<base::Json>> outcome = base::fail(std::string(kBlockingPartLost));
  try {
    outcome = future.get();
  } catch (const std::future_error&) {
    // Dropped unrun: answered like any part that did not complete.
  }
  if (!outcome) return base::fail(incomplete_text ? std::string(*incomplete_text) : std::move(outcome.error()));
  return std::move(*outcome);
}

base::Result<base::Json> run_frame(base::Runtime& runtime, const shell::Window& caller, std::string_view workspace_id,
                                   Frame frame) {
  auto workspace = authorize(caller, workspace_id);
  if (!workspace) return base::fail(std::move(workspace.error()));
  if (frame.own_test) {
    if (auto passed = frame.own_test(); !passed) return base::fail(std::move(passed.error()));
  }
  // The part gets its own copies; the calling window stays behind.
  return run_blocking_part(
      runtime, [part = std::move(frame.blocking_part), id = std::move(*workspace)]() { return part(id); },
      frame.incomplete_text);
}

base::Status check_job_id(std::string_view job_id) {
  // Only the length in bytes is tested; the runner judges the rest.
  if (job_id.size() != kJobIdBytes) return base::fail(std::string(kInvalidJob));
  return {};
}

base::Status check_review_request(const base::Json& request) {
  if (base::to_json_text(request).size() > kMaxReviewRequestBytes) return base::fail(std::string(kReviewTooLarge));
  return {};
}

}  // namespace quarn::local_runner
