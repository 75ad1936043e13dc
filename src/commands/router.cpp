#include "commands/router.hpp"

#include <memory>
#include <utility>

#include "base/fatal.hpp"
#include "base/runtime.hpp"
#include "commands/window_rows.hpp"
#include "local_runner/commands.hpp"
#include "notifications/commands.hpp"
#include "updates/commands.hpp"

namespace quarn::commands {

using command_interface::CommandRow;
using command_interface::read_args;
using command_interface::Runs;

namespace {

void run(const CommandRow& row, shell::App& app, shell::Invocation& call) {
  if (auto args = read_args(row, call)) row.body(app, call, *args);
}

}  // namespace

std::vector<CommandRow> command_rows() {
  std::vector<CommandRow> rows;
  for (auto part : {window_command_rows(), updates::command_rows(), notifications::command_rows(),
                    local_runner::command_rows()}) {
    for (auto& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

Router::Router(std::vector<CommandRow> rows, TaskSpawner spawn)
    : rows_(std::make_shared<const std::vector<CommandRow>>(std::move(rows))), spawn_(std::move(spawn)) {
  for (std::size_t i = 0; i < rows_->size(); ++i) {
    if (!by_name_.emplace((*rows_)[i].name, i).second) base::fatal_error("a command has two rows");
  }
}

bool Router::dispatch(shell::App app, shell::Invocation& call) const {
  auto it = by_name_.find(call.command);
  if (it == by_name_.end()) return false;
  const CommandRow& row = (*rows_)[it->second];
  if (row.runs == Runs::Inline) {
    run(row, app, call);
    return true;
  }
  // The task owns the call from here; nothing of it is read on this thread. The rows live as
  // long as any task that runs one.
  auto owned = std::make_shared<shell::Invocation>(std::move(call));
  auto job = [rows = rows_, index = it->second, app, owned]() mutable { run((*rows)[index], app, *owned); };
  if (spawn_) {
    spawn_(std::move(job));
  } else if (row.runs == Runs::Lane) {
    // A lane's burst queues there and holds neither the workers nor the threads of other work.
    base::Runtime::global().spawn_blocking(std::move(job), row.lane);
  } else {
    base::Runtime::global().spawn(std::move(job));
  }
  return true;
}

bool dispatch_command(shell::App app, shell::Invocation& call) {
  static const Router router;
  return router.dispatch(std::move(app), call);
}

}  // namespace quarn::commands
