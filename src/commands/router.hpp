#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/auth_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"
#include "updates/update_state.hpp"

namespace quarn {

// Every body the router can reach. The defaults are the real bodies; tests put fakes in.
struct CommandBodies {
  using Window = std::shared_ptr<shell::Window>;
  using Text = std::string;
  using OptText = std::optional<std::string>;
  using Json = base::Json;
  using Runner = local_runner::LocalRunnerState;

  // Answers through the responder when the opener ends, possibly from another thread.
  std::function<void(shell::App, Text url, shell::Responder)> open_external;
  std::function<base::Result<Json>(shell::App, Text path)> open_child_window;
  std::function<base::Status(shell::App, AuthState&)> start_desktop_auth;
  std::function<base::Status(shell::App, Window, OptText background)> desktop_window_ready;
  std::function<updates::UpdateStatus(updates::DesktopUpdateState&)> desktop_update_status;
  std::function<base::Result<updates::UpdateStatus>(shell::App)> desktop_update_download;
  std::function<base::Result<updates::UpdateStatus>(shell::App)> desktop_update_install;

  std::function<base::Result<Json>(shell::App, bool request)> desktop_notification_permission;
  std::function<base::Status(shell::App, Text title, Text body, OptText task_path)> desktop_notification_send;

  std::function<base::Result<Json>(shell::App, Window, Runner&, Text, OptText)> local_runner_status;
  std::function<base::Result<Json>(shell::App, Window, Runner&, Text, OptText, Text code)> local_runner_connect;
  std::function<base::Result<Json>(shell::App, Window, Runner&, Text, OptText)> local_runner_prepare;
  std::function<base::Result<Json>(shell::App, Window, Runner&, Text)> local_runner_disconnect;
  std::function<base::Result<Json>(shell::App, Window, Runner&, Text, OptText, Text provider)> local_runner_login;
  std::function<base::Result<Json>(shell::App, Window, Runner&, Text, OptText)> local_runner_wake;
  std::function<base::Result<Json>(shell::App, Window, Runner&, Text, OptText, Text job_id)> local_runner_interrupt;
  std::function<base::Result<Json>(shell::App, Window, Text, OptText, Json request)> local_runner_usage;
  std::function<base::Result<Json>(shell::App, Window, Text, OptText, Json request)> local_runner_review;
  std::function<base::Result<Json>(shell::App, Window, Text, Text environment_id, OptText repository_id, OptText file)>
      local_runner_env_files;
  std::function<base::Result<Json>(shell::App, Window, Text, Text environment_id)> local_runner_project_branches;
  // Answers through `done`, possibly long after its task ended (the folder picker may be open).
  std::function<void(shell::App, Window, Runner&, Text, local_runner::ChooseProject, local_runner::Done done)>
      local_runner_choose_project;
};

// The bodies this build carries.
std::shared_ptr<const CommandBodies> default_command_bodies();

// Where asynchronous commands run; the default is the global runtime's workers.
using TaskSpawner = std::function<void(std::function<void()>)>;

struct Router {
  std::shared_ptr<const CommandBodies> bodies = default_command_bodies();
  TaskSpawner spawn;  // empty: base::Runtime::global().spawn

  // True when the name is one of the application's commands: the call is then answered, at
  // once or later. False leaves the call unanswered for the bridge ("Command {} not found").
  // Runs on the UI thread; asynchronous commands take the call over before reading anything.
  bool dispatch(shell::App app, shell::Invocation& call) const;
};

// The application's command handler, over the bodies this build carries.
bool dispatch_command(shell::App app, shell::Invocation& call);

}  // namespace quarn
