#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Receives a command's one answer, on whichever thread it is ready.
using Done = std::function<void(base::Result<base::Json>)>;

// Hands `receive` exactly one result: the first one given, or `unanswered` as the error when
// the last holder lets go without giving one, so that no caller waits forever.
template <class T>
class AnswerOnce {
 public:
  using Receiver = std::function<void(base::Result<T>)>;
  AnswerOnce(Receiver receive, std::string unanswered) : receive_(std::move(receive)), unanswered_(std::move(unanswered)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() { give(base::fail(std::move(unanswered_))); }

  void give(base::Result<T> result) {
    if (auto receive = std::exchange(receive_, nullptr)) receive(std::move(result));
  }
  // A copyable receiver that gives to a shared AnswerOnce.
  static Receiver shared(Receiver receive, std::string unanswered) {
    auto once = std::make_shared<AnswerOnce>(std::move(receive), std::move(unanswered));
    return [once](base::Result<T> result) { once->give(std::move(result)); };
  }

 private:
  Receiver receive_;
  std::string unanswered_;
};

// Starts the blocking part on the blocking pool and returns at once; `done` then gets the
// part's value or error text, unchanged. A part that ends by a fault answers the runtime's text
// for it, or `incomplete_text` when one is given.
void start_blocking_part(base::Runtime& runtime, BlockingPart part, Done done,
                         std::optional<std::string_view> incomplete_text = std::nullopt,
                         base::Runtime::Lane lane = base::Runtime::Lane::Calls);

// The same, with the caller waiting for the answer; a caller on a blocking thread runs the
// part itself.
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
