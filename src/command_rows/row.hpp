#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "command_rows/args.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace quarn::command_rows {

// One page argument of a command, in the order the command reads them: the first that fails
// to read is the call's answer.
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  Need need = Need::Required;
};

// A call's arguments once read, by their place in the row's list; each is taken once.
class CommandArgs {
 public:
  explicit CommandArgs(std::vector<std::optional<base::Json>> values) : values_(std::move(values)) {}

  std::string text(std::size_t i);
  std::optional<std::string> optional_text(std::size_t i);
  bool flag(std::size_t i);
  std::optional<bool> optional_flag(std::size_t i);
  std::optional<std::vector<std::uint64_t>> optional_indexes(std::size_t i);
  base::Json any(std::size_t i);
  // The value as read: null for an optional argument not given.
  base::Json json(std::size_t i);
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::optional<base::Json>> values_;
};

// Where a command runs: on the UI thread before dispatch returns, as a task on the runtime's
// workers, or whole on one of its blocking lanes.
enum class Runs { Inline, Worker, Lane };

// One page command. Its body answers the call, at once or later.
struct CommandRow {
  using Body = std::function<void(shell::App& app, shell::Invocation& call, CommandArgs& args)>;
  std::string_view name;
  Runs runs = Runs::Inline;
  // For Runs::Lane: a page call's lane, never General, which is the shell's own.
  base::Runtime::Lane lane = base::Runtime::Lane::Calls;
  std::vector<ArgSpec> args;
  Body body;
};

// Reads the row's arguments from the call's payload, or answers the call with the first failure.
std::optional<CommandArgs> read_args(const CommandRow& row, shell::Invocation& call);

void answer(shell::Invocation& call, base::Result<base::Json> result);
void answer(shell::Invocation& call, const base::Status& status);

// The call's answer for a body that gives it later, maybe from job to job: shared, and answers
// the page even when every copy is dropped unanswered.
std::function<void(base::Result<base::Json>)> answer_later(shell::Invocation& call);

}  // namespace quarn::command_rows
