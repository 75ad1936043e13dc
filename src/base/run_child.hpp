#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/child_set.hpp"
#include "base/process.hpp"

namespace quarn::base {

// How much of an output stream on Stdio::Pipe is read and kept.
struct Capture {
  // Reading stops once this many bytes came and our end is closed, so a child still writing sees
  // a broken pipe instead of blocking.
  std::size_t cap = std::string::npos;
  // Of what is read, the head kept; the rest is read and dropped.
  std::size_t keep = std::string::npos;
};

struct RunOptions {
  SpawnOptions spawn;
  // Written to standard input (then put to Stdio::Pipe) while the outputs are drained, then
  // closed; an empty text closes it at once.
  std::optional<std::string> input{};
  Capture out{};
  Capture err{};
  // Counted from the start; past it the child is killed and reaped: ChildError::Kind::timed_out.
  // It bounds the wait for the exit too.
  std::optional<std::chrono::steady_clock::duration> time_limit{};
  // An output that reaches its cap ends the run at once (the child is killed and reaped):
  // ChildError::Kind::capped. Otherwise the run goes on and the stream says it was capped.
  bool end_on_cap = false;
  // Once the child is reaped, how long its outputs are still read: a process it left behind may
  // hold the pipes open for as long as it lives. Nullopt reads them to their end.
  std::optional<std::chrono::milliseconds> grace_after_exit{};
  // How often the exit is looked for while the outputs are read (with a grace) or while the exit
  // is awaited under a deadline.
  std::chrono::milliseconds exit_poll{10};
  // The started child joins this set (it should lead a process group of its own).
  ChildSet* children = nullptr;
};

struct Captured {
  std::string bytes;       // the kept head
  std::size_t read = 0;    // all that was read
  bool capped = false;     // the cap was reached
};

struct RunOutput {
  ExitStatus status{0};
  Captured out;
  Captured err;
};

// Starts the child, writes its input, drains its piped outputs without blocking on any one of
// them, and reaps it. Every failure after the start kills and reaps the child, so none is left
// behind, except a failed wait for the exit, which leaves nothing to reap.
std::expected<RunOutput, ChildError> run_child(RunOptions options);

// Tells a child's unsuccessful end from its status and what it said: the head of its standard
// error without the ASCII white space at either end.
using DescribeFailure = std::function<std::string(const ExitStatus& status, std::string_view said)>;

// run_child with the first `kept` bytes of standard error kept (the rest is drained). Fails with
// the text of a failure to run, or with describe's text when the child ends unsuccessfully.
std::expected<RunOutput, std::string> run_or_describe(RunOptions options, std::size_t kept,
                                                      const DescribeFailure& describe);

// The usual description: prefix, the status and ")", then ": " and what it said, when it said anything.
DescribeFailure status_then_said(std::string_view prefix);

}  // namespace quarn::base
