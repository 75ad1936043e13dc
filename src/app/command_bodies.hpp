#pragma once

// The bodies the command router reaches, with the inputs it hands them. Bodies that have not
// landed yet answer from pending_commands.cpp.

#include <memory>
#include <optional>
#include <string>

#include "app/auth_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "updates/update_state.hpp"

namespace quarn {

// Sign-in through the system browser.
base::Status start_desktop_auth(shell::App app, AuthState& auth);
// The page reports that it is ready, optionally with its background colour "#rrggbb".
base::Status desktop_window_ready(shell::App app, std::shared_ptr<shell::Window> window,
                                  std::optional<std::string> background);
// The stored window background, applied to every window when it is built.
std::optional<shell::Rgba> saved_background(shell::App app);

}  // namespace quarn

namespace quarn::updates {

base::Result<UpdateStatus> desktop_update_download(shell::App app);
base::Result<UpdateStatus> desktop_update_install(shell::App app);

}  // namespace quarn::updates

namespace quarn::notifications {

// Asynchronous bodies: run on a runtime worker and may wait on the blocking pool.
base::Result<base::Json> desktop_notification_permission(shell::App app, bool request);
base::Status desktop_notification_send(shell::App app, std::string title, std::string body,
                                       std::optional<std::string> task_path);
// Answers whether url was a notification link, and then handles it.
bool handle_deep_link(const shell::App& app, const base::Url& url);

}  // namespace quarn::notifications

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
base::Result<base::Json> local_runner_choose_project(shell::App app, WindowRef window, LocalRunnerState& state,
                                                     std::string workspace_id, ChooseProject choice);

}  // namespace quarn::local_runner
