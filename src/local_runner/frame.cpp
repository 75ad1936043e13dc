#include "local_runner/frame.hpp"

#include <future>
#include <optional>
#include <string>

namespace quarn::local_runner {
namespace {

base::Result<base::Json> run(base::Runtime& runtime, BlockingPart part, std::optional<std::string_view> incomplete_text) {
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

}  // namespace

base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part) {
  return run(runtime, std::move(part), std::nullopt);
}

base::Result<base::Json> run_blocking_part(base::Runtime& runtime, BlockingPart part, std::string_view incomplete_text) {
  return run(runtime, std::move(part), incomplete_text);
}

}  // namespace quarn::local_runner
