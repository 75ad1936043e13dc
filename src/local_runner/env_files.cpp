// `local_runner_env_files` and `local_runner_project_branches`: one runner run in the
// directory that already holds the project environment. Nothing is created for a project that
// is not connected, and no lock of the bridge is taken.

#include <string>
#include <utility>

#include "base/runtime.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"

namespace quarn::local_runner {
namespace {

base::Result<base::Json> run_in_project(const shell::App& app, const WorkspaceId& workspace,
                                        const std::string& environment, const char* subcommand,
                                        const base::Json& input) {
  auto runtime = runtime_directory(app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  auto found = find_connection_directory(app, workspace, environment);
  if (!found) return base::fail(std::move(found.error()));
  if (!*found) return base::fail(kProjectNotConnected);
  return run_cli(*runtime, **found, subcommand, input);
}

}  // namespace

base::Result<base::Json> local_runner_env_files(shell::App app, WindowRef window, std::string workspace_id,
                                                std::string environment_id, OptText repository_id, OptText file) {
  // One file is read only when both halves of its name are given; otherwise the files are
  // detected and a lone half is not passed on.
  base::Json input{{"action", "detect"}, {"environmentId", environment_id}};
  if (repository_id && file) {
    input = base::Json{{"action", "read"}, {"environmentId", environment_id}, {"file", *file}, {"repositoryId", *repository_id}};
  }
  Frame frame;
  frame.blocking_part = [app, environment = std::move(environment_id), input = std::move(input)](WorkspaceId workspace) {
    return run_in_project(app, workspace, environment, "env-files", input);
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

base::Result<base::Json> local_runner_project_branches(shell::App app, WindowRef window, std::string workspace_id,
                                                       std::string environment_id) {
  Frame frame;
  frame.blocking_part = [app, environment = std::move(environment_id)](WorkspaceId workspace) {
    return run_in_project(app, workspace, environment, "project-branches", base::Json{{"environmentId", environment}});
  };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

}  // namespace quarn::local_runner
