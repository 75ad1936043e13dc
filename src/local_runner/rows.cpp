#include "local_runner/commands.hpp"

namespace quarn::local_runner {

namespace {

constexpr command_rows::ArgSpec kWorkspace{"workspaceId", command_rows::ArgKind::Text};
constexpr command_rows::ArgSpec kEnvironment{"environmentId", command_rows::ArgKind::Text, command_rows::Need::Optional};
constexpr command_rows::ArgSpec kRequiredEnvironment{"environmentId", command_rows::ArgKind::Text};

LocalRunnerState& runner(shell::App& app) { return app.state<LocalRunnerState>(); }

command_rows::CommandRow row(std::string_view name, std::vector<command_rows::ArgSpec> args, command_rows::CommandRow::Body body) {
  return {name, command_rows::Runs::Lane, command_lane(name), std::move(args), std::move(body)};
}

}  // namespace

std::vector<command_rows::CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<command_rows::CommandRow> rows;
  rows.push_back(row("local_runner_status", {kWorkspace, kEnvironment}, [](App& app, Invocation& call, command_rows::CommandArgs& a) {
    command_rows::answer(call, local_runner_status(app, call.window, runner(app), a.text(0), a.optional_text(1)));
  }));
  rows.push_back(row("local_runner_connect", {kWorkspace, kEnvironment, {"code", command_rows::ArgKind::Text}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_connect(app, call.window, runner(app), a.text(0), a.optional_text(1),
                                                         a.text(2)));
                     }));
  rows.push_back(row("local_runner_prepare", {kWorkspace, kEnvironment}, [](App& app, Invocation& call, command_rows::CommandArgs& a) {
    command_rows::answer(call, local_runner_prepare(app, call.window, runner(app), a.text(0), a.optional_text(1)));
  }));
  rows.push_back(row("local_runner_disconnect", {kWorkspace}, [](App& app, Invocation& call, command_rows::CommandArgs& a) {
    command_rows::answer(call, local_runner_disconnect(app, call.window, runner(app), a.text(0)));
  }));
  rows.push_back(row("local_runner_login", {kWorkspace, kEnvironment, {"provider", command_rows::ArgKind::Text}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_login(app, call.window, runner(app), a.text(0), a.optional_text(1),
                                                       a.text(2)));
                     }));
  rows.push_back(row("local_runner_wake", {kWorkspace, kEnvironment}, [](App& app, Invocation& call, command_rows::CommandArgs& a) {
    command_rows::answer(call, local_runner_wake(app, call.window, runner(app), a.text(0), a.optional_text(1)));
  }));
  rows.push_back(row("local_runner_interrupt", {kWorkspace, kEnvironment, {"jobId", command_rows::ArgKind::Text}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_interrupt(app, call.window, runner(app), a.text(0),
                                                           a.optional_text(1), a.text(2)));
                     }));
  rows.push_back(row("local_runner_usage", {kWorkspace, kEnvironment, {"request", command_rows::ArgKind::Any}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_usage(app, call.window, a.text(0), a.optional_text(1), a.any(2)));
                     }));
  rows.push_back(row("local_runner_review", {kWorkspace, kEnvironment, {"request", command_rows::ArgKind::Any}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_review(app, call.window, a.text(0), a.optional_text(1), a.any(2)));
                     }));
  rows.push_back(row("local_runner_env_files",
                     {kWorkspace, kRequiredEnvironment, {"repositoryId", command_rows::ArgKind::Text, command_rows::Need::Optional},
                      {"file", command_rows::ArgKind::Text, command_rows::Need::Optional}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_env_files(app, call.window, a.text(0), a.text(1), a.optional_text(2),
                                                           a.optional_text(3)));
                     }));
  rows.push_back(row("local_runner_project_branches", {kWorkspace, kRequiredEnvironment},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       command_rows::answer(call, local_runner_project_branches(app, call.window, a.text(0), a.text(1)));
                     }));
  rows.push_back(row("local_runner_choose_project",
                     {kWorkspace,
                      {"selection", command_rows::ArgKind::Text, command_rows::Need::Optional},
                      {"selectOnly", command_rows::ArgKind::Flag, command_rows::Need::Optional},
                      {"folderIndexes", command_rows::ArgKind::Indexes, command_rows::Need::Optional},
                      {"name", command_rows::ArgKind::Text, command_rows::Need::Optional},
                      kEnvironment,
                      {"loadOnly", command_rows::ArgKind::Flag, command_rows::Need::Optional},
                      {"scratch", command_rows::ArgKind::Flag, command_rows::Need::Optional}},
                     [](App& app, Invocation& call, command_rows::CommandArgs& a) {
                       auto workspace = a.text(0);
                       ChooseProject choice{a.optional_text(1), a.optional_flag(2), a.optional_indexes(3),
                                            a.optional_text(4), a.optional_text(5), a.optional_flag(6),
                                            a.optional_flag(7)};
                       local_runner_choose_project(app, call.window, runner(app), std::move(workspace),
                                                   std::move(choice), command_rows::answer_later(call));
                     }));
  return rows;
}

}  // namespace quarn::local_runner
