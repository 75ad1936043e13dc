#pragma once

// The page commands of the local runner bridge, with the inputs the router hands them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "command_interface/row.hpp"
#include "local_runner/frame.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quarn::local_runner {

// Asynchronous bodies: each runs on a runtime worker, checks its caller first and puts its
// blocking work on the blocking pool.
using WindowRef = std::shared_ptr<shell::Window>;
using OptText = std::optional<std::string>;

base::Result<base::Json> local_runner_status(shell::App app, WindowRef window, LocalRunnerState& state,
                                             std::string workspace_id, OptText environment_id);
base::Result<base::Json> local_runner_connect(shell::App app, WindowRef window, LocalRunnerState& state,
                                              std::string workspace_id, OptText environment_id, std::string code);
base::Result<base::Json> local_runner_prepare(shell::App app, WindowRef window, LocalRunnerState& state,
                                              std::string workspace_id, OptText environment_id);
base::Result<base::Json> local_runner_disconnect(shell::App app, WindowRef window, LocalRunnerState& state,
                                                 std::string workspace_id);
base::Result<base::Json> local_runner_login(shell::App app, WindowRef window, LocalRunnerState& state,
                                            std::string workspace_id, OptText environment_id, std::string provider);
base::Result<base::Json> local_runner_wake(shell::App app, WindowRef window, LocalRunnerState& state,
                                           std::string workspace_id, OptText environment_id);
base::Result<base::Json> local_runner_interrupt(shell::App app, WindowRef window, LocalRunnerState& state,
                                                std::string workspace_id, OptText environment_id, std::string job_id);
base::Result<base::Json> local_runner_usage(shell::App app, WindowRef window, std::string workspace_id,
                                            OptText environment_id, base::Json request);
base::Result<base::Json> local_runner_review(shell::App app, WindowRef window, std::string workspace_id,
                                             OptText environment_id, base::Json request);
base::Result<base::Json> local_runner_env_files(shell::App app, WindowRef window, std::string workspace_id,
                                                std::string environment_id, OptText repository_id, OptText file);
base::Result<base::Json> local_runner_project_branches(shell::App app, WindowRef window, std::string workspace_id,
                                                       std::string environment_id);

// The optional inputs of a project choice, in the order the page gives them.
struct ChooseProject {
  OptText selection;
  std::optional<bool> select_only;
  std::optional<std::vector<std::uint64_t>> folder_indexes;
  OptText name;
  OptText environment_id;
  std::optional<bool> load_only;
  std::optional<bool> scratch;
};
// Answers through `done`, exactly once. The folder picker is asked for and the body returns:
// while it is open no thread waits for it and no lock is held. Its answer goes on as a job of
// `runtime`, and each configure runs on its blocking pool.
void local_runner_choose_project(shell::App app, WindowRef window, LocalRunnerState& state, std::string workspace_id,
                                 ChooseProject choice, Done done, base::Runtime& runtime = base::Runtime::global());

// The rows of these commands, each on its lane: those that wait for the setup lock share a few
// threads, the others run side by side on theirs.
std::vector<command_interface::CommandRow> command_rows();

}  // namespace quarn::local_runner
