#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command_interface/row.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace quarn::commands {

// Every command this build carries, one row each, as each subsystem gives them.
std::vector<command_interface::CommandRow> command_rows();

// Where asynchronous commands run; the default is the global runtime, on the row's workers or lane.
using TaskSpawner = std::function<void(std::function<void()>)>;

class Router {
 public:
  explicit Router(std::vector<command_interface::CommandRow> rows = command_rows(), TaskSpawner spawn = {});

  // True when the name is one of the rows: the call is then answered, at once or later. False
  // leaves the call unanswered for the bridge ("Command {} not found"). Runs on the UI thread;
  // asynchronous commands take the call over before reading anything.
  bool dispatch(shell::App app, shell::Invocation& call) const;

 private:
  std::shared_ptr<const std::vector<command_interface::CommandRow>> rows_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
  TaskSpawner spawn_;
};

// The application's command handler, over the rows this build carries.
bool dispatch_command(shell::App app, shell::Invocation& call);

}  // namespace quarn::commands
