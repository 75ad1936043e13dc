#include "local_runner/frame.hpp"

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "base/guarded.hpp"

namespace quarn::local_runner {

namespace {

base::Result<base::Json> run_part(const BlockingPart& part, const std::optional<std::string>& fixed) {
  try {
    return part();
  } catch (...) {
    return base::fail(fixed ? *fixed : base::describe_exception(std::current_exception()));
  }
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

void start_blocking_part(base::Runtime& runtime, BlockingPart part, Done done,
                         std::optional<std::string_view> incomplete_text, base::Runtime::Lane lane) {
  auto fixed = owned(incomplete_text);
  // A job dropped unrun answers like any part that did not complete.
  auto answer = AnswerOnce<base::Json>::shared(std::move(done), fixed.value_or(std::string(kBlockingPartLost)));
  runtime.spawn_blocking([part = std::move(part), answer, fixed] { answer(run_part(part, fixed)); }, lane);
}

base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part,
                                           std::optional<std::string_view> incomplete_text) {
  // A call that already runs on a blocking thread (its lane) takes no second one: a queued
  // call then holds no thread, and a burst of calls no more than its lane's.
  if (runtime.on_blocking_thread()) return run_part(part, owned(incomplete_text));
  auto promise = std::make_shared<std::promise<base::Result<base::Json>>>();
  auto future = promise->get_future();
  start_blocking_part(
      runtime, std::move(part), [promise](base::Result<base::Json> result) { promise->set_value(std::move(result)); },
      incomplete_text);
  return future.get();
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
  if (job_id.size() != kJobIdBytes) return base::fail(kInvalidJob);
  return {};
}

base::Status check_review_request(const base::Json& request) {
  if (base::to_json_text(request).size() > kMaxReviewRequestBytes) return base::fail(kReviewTooLarge);
  return {};
}

}  // namespace quarn::local_runner
