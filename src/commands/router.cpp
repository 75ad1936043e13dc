#include "commands/router.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>

#include "app/auth.hpp"
#include "app/child_windows.hpp"
#include "app/window_ready.hpp"
#include "base/runtime.hpp"
#include "commands/args.hpp"
#include "local_runner/frame.hpp"
#include "notifications/commands.hpp"
#include "updates/commands.hpp"

namespace quarn {

namespace {

constexpr std::string_view kNotificationSettings = "Open your system notification settings to allow notifications.";

using shell::App;
using shell::Invocation;

// Reads one argument; the first failure is the call's answer and the body does not run.
#define QUARN_ARG(var, expr)                                  \
  auto var = (expr);                                          \
  if (!var) {                                                 \
    call.responder.err(std::move(var.error()));               \
    return;                                                   \
  }

void answer(Invocation& call, base::Result<base::Json> result) { call.responder.respond(std::move(result)); }

void answer(Invocation& call, const base::Status& status) {
  if (status) {
    call.responder.ok(nullptr);
  } else {
    call.responder.err(status.error());
  }
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  out += text ? base::to_json_text(base::Json(*text)) : "null";
}

// The status the page polls, written straight to text: the same bytes as updates::to_json's
// value, without building that value first.
std::string status_text(const updates::UpdateStatus& status) {
  std::string out;
  // Room for the status of every phase without a version or an error: one allocation per poll.
  out.reserve(128);
  out += "{\"phase\":\"";
  out += updates::phase_name(status.phase);
  out += "\",\"version\":";
  append_optional_text(out, status.version);
  out += ",\"downloaded\":";
  out += std::to_string(status.downloaded);
  out += ",\"total\":";
  out += status.total ? std::to_string(*status.total) : "null";
  out += ",\"error\":";
  append_optional_text(out, status.error);
  out += '}';
  return out;
}

void answer(Invocation& call, const base::Result<updates::UpdateStatus>& status) {
  if (status) {
    call.responder.ok(shell::AnswerValue::from_text(status_text(*status)));
  } else {
    call.responder.err(status.error());
  }
}

using Run = void (*)(const CommandBodies&, App&, Invocation&);

struct Command {
  bool async;
  Run run;
};

void run_open_external(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(url, args.text("url"));
  b.open_external(app, std::move(*url), std::move(call.responder));
}

void run_open_child_window(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(path, args.text("path"));
  answer(call, b.open_child_window(app, std::move(*path)));
}

void run_start_desktop_auth(const CommandBodies& b, App& app, Invocation& call) {
  answer(call, b.start_desktop_auth(app, app.state<AuthState>()));
}

void run_desktop_window_ready(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(background, args.optional_text("background"));
  answer(call, b.desktop_window_ready(app, call.window, std::move(*background)));
}

void run_desktop_update_status(const CommandBodies& b, App& app, Invocation& call) {
  answer(call, base::Result<updates::UpdateStatus>(b.desktop_update_status(app.state<updates::DesktopUpdateState>())));
}

void run_desktop_update_download(const CommandBodies& b, App& app, Invocation& call) {
  answer(call, b.desktop_update_download(app));
}

void run_desktop_update_install(const CommandBodies& b, App& app, Invocation& call) {
  answer(call, b.desktop_update_install(app));
}

void run_desktop_notification_settings(const CommandBodies&, App&, Invocation& call) {
  call.responder.err(std::string(kNotificationSettings));
}

void run_desktop_notification_permission(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(request, args.flag("request"));
  answer(call, b.desktop_notification_permission(app, *request));
}

void run_desktop_notification_send(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(title, args.text("title"));
  QUARN_ARG(body, args.text("body"));
  QUARN_ARG(task_path, args.optional_text("taskPath"));
  answer(call, b.desktop_notification_send(app, std::move(*title), std::move(*body), std::move(*task_path)));
}

local_runner::LocalRunnerState& runner(App& app) { return app.state<local_runner::LocalRunnerState>(); }

void run_local_runner_status(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  answer(call, b.local_runner_status(app, call.window, runner(app), std::move(*workspace), std::move(*environment)));
}

void run_local_runner_connect(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  QUARN_ARG(code, args.text("code"));
  answer(call, b.local_runner_connect(app, call.window, runner(app), std::move(*workspace), std::move(*environment),
                                      std::move(*code)));
}

void run_local_runner_prepare(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  answer(call, b.local_runner_prepare(app, call.window, runner(app), std::move(*workspace), std::move(*environment)));
}

void run_local_runner_disconnect(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  answer(call, b.local_runner_disconnect(app, call.window, runner(app), std::move(*workspace)));
}

void run_local_runner_login(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  QUARN_ARG(provider, args.text("provider"));
  answer(call, b.local_runner_login(app, call.window, runner(app), std::move(*workspace), std::move(*environment),
                                    std::move(*provider)));
}

void run_local_runner_wake(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  answer(call, b.local_runner_wake(app, call.window, runner(app), std::move(*workspace), std::move(*environment)));
}

void run_local_runner_interrupt(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  QUARN_ARG(job, args.text("jobId"));
  answer(call, b.local_runner_interrupt(app, call.window, runner(app), std::move(*workspace), std::move(*environment),
                                        std::move(*job)));
}

void run_local_runner_usage(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  QUARN_ARG(request, args.any("request"));
  answer(call, b.local_runner_usage(app, call.window, std::move(*workspace), std::move(*environment), std::move(*request)));
}

void run_local_runner_review(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  QUARN_ARG(request, args.any("request"));
  answer(call, b.local_runner_review(app, call.window, std::move(*workspace), std::move(*environment), std::move(*request)));
}

void run_local_runner_env_files(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.text("environmentId"));
  QUARN_ARG(repository, args.optional_text("repositoryId"));
  QUARN_ARG(file, args.optional_text("file"));
  answer(call, b.local_runner_env_files(app, call.window, std::move(*workspace), std::move(*environment),
                                        std::move(*repository), std::move(*file)));
}

void run_local_runner_project_branches(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(environment, args.text("environmentId"));
  answer(call, b.local_runner_project_branches(app, call.window, std::move(*workspace), std::move(*environment)));
}

void run_local_runner_choose_project(const CommandBodies& b, App& app, Invocation& call) {
  ArgReader args(call.command, call.payload);
  QUARN_ARG(workspace, args.text("workspaceId"));
  QUARN_ARG(selection, args.optional_text("selection"));
  QUARN_ARG(select_only, args.optional_flag("selectOnly"));
  QUARN_ARG(folder_indexes, args.optional_indexes("folderIndexes"));
  QUARN_ARG(name, args.optional_text("name"));
  QUARN_ARG(environment, args.optional_text("environmentId"));
  QUARN_ARG(load_only, args.optional_flag("loadOnly"));
  QUARN_ARG(scratch, args.optional_flag("scratch"));
  local_runner::ChooseProject choice{std::move(*selection), *select_only, std::move(*folder_indexes), std::move(*name),
                                     std::move(*environment), *load_only, *scratch};
  // Shared so that the body may hand its answer on from job to job; dropped unanswered, it
  // still answers the page.
  auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
  b.local_runner_choose_project(app, call.window, runner(app), std::move(*workspace), std::move(choice),
                                [responder](base::Result<base::Json> result) { responder->respond(std::move(result)); });
}

#undef QUARN_ARG

const std::unordered_map<std::string_view, Command>& command_table() {
  static const std::unordered_map<std::string_view, Command> table{
      {"open_external", {false, run_open_external}},
      {"open_child_window", {false, run_open_child_window}},
      {"start_desktop_auth", {false, run_start_desktop_auth}},
      {"desktop_window_ready", {false, run_desktop_window_ready}},
      {"desktop_update_status", {false, run_desktop_update_status}},
      {"desktop_update_download", {false, run_desktop_update_download}},
      {"desktop_update_install", {false, run_desktop_update_install}},
      {"desktop_notification_settings", {false, run_desktop_notification_settings}},
      {"desktop_notification_permission", {true, run_desktop_notification_permission}},
      {"desktop_notification_send", {true, run_desktop_notification_send}},
      {"local_runner_status", {true, run_local_runner_status}},
      {"local_runner_connect", {true, run_local_runner_connect}},
      {"local_runner_prepare", {true, run_local_runner_prepare}},
      {"local_runner_disconnect", {true, run_local_runner_disconnect}},
      {"local_runner_login", {true, run_local_runner_login}},
      {"local_runner_wake", {true, run_local_runner_wake}},
      {"local_runner_interrupt", {true, run_local_runner_interrupt}},
      {"local_runner_usage", {true, run_local_runner_usage}},
      {"local_runner_review", {true, run_local_runner_review}},
      {"local_runner_env_files", {true, run_local_runner_env_files}},
      {"local_runner_project_branches", {true, run_local_runner_project_branches}},
      {"local_runner_choose_project", {true, run_local_runner_choose_project}},
  };
  return table;
}

}  // namespace

std::shared_ptr<const CommandBodies> default_command_bodies() {
  static const auto bodies = [] {
    auto b = std::make_shared<CommandBodies>();
    b->open_external = open_external;
    b->open_child_window = open_child_window;
    b->start_desktop_auth = [](App app, AuthState& auth) { return start_desktop_auth(std::move(app), auth); };
    b->desktop_window_ready = desktop_window_ready;
    b->desktop_update_status = updates::desktop_update_status;
    b->desktop_update_download = updates::desktop_update_download;
    b->desktop_update_install = updates::desktop_update_install;
    b->desktop_notification_permission = notifications::desktop_notification_permission;
    b->desktop_notification_send = notifications::desktop_notification_send;
    b->local_runner_status = local_runner::local_runner_status;
    b->local_runner_connect = local_runner::local_runner_connect;
    b->local_runner_prepare = local_runner::local_runner_prepare;
    b->local_runner_disconnect = local_runner::local_runner_disconnect;
    b->local_runner_login = local_runner::local_runner_login;
    b->local_runner_wake = local_runner::local_runner_wake;
    b->local_runner_interrupt = local_runner::local_runner_interrupt;
    b->local_runner_usage = local_runner::local_runner_usage;
    b->local_runner_review = local_runner::local_runner_review;
    b->local_runner_env_files = local_runner::local_runner_env_files;
    b->local_runner_project_branches = local_runner::local_runner_project_branches;
    b->local_runner_choose_project = [](App app, CommandBodies::Window window, CommandBodies::Runner& state,
                                        std::string workspace, local_runner::ChooseProject choice,
                                        local_runner::Done done) {
      local_runner::local_runner_choose_project(std::move(app), std::move(window), state, std::move(workspace),
                                                std::move(choice), std::move(done));
    };
    return std::shared_ptr<const CommandBodies>(std::move(b));
  }();
  return bodies;
}

bool Router::dispatch(App app, Invocation& call) const {
  const auto& table = command_table();
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  const Command command = it->second;
  if (!command.async) {
    command.run(*bodies, app, call);
    return true;
  }
  // Runner commands run whole on a blocking lane of their own: a burst of them queues there
  // and holds neither the workers nor the threads of other work.
  const bool runner = call.command.starts_with(local_runner::kCommandPrefix);
  const auto lane = local_runner::command_lane(call.command);
  // The task owns the call from here; nothing of it is read on this thread.
  auto owned = std::make_shared<Invocation>(std::move(call));
  auto job = [bodies = bodies, app, owned, run = command.run]() mutable { run(*bodies, app, *owned); };
  if (spawn) {
    spawn(std::move(job));
  } else if (runner) {
    base::Runtime::global().spawn_blocking(std::move(job), lane);
  } else {
    base::Runtime::global().spawn(std::move(job));
  }
  return true;
}

bool dispatch_command(App app, Invocation& call) {
  static const Router router;
  return router.dispatch(std::move(app), call);
}

}  // namespace quarn
