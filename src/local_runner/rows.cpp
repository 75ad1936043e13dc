#include "local_runner/commands.hpp"

namespace quarn::local_runner {

using command_rows::answer;
using command_rows::answer_later;
using command_rows::ArgKind;
using command_rows::ArgSpec;
using command_rows::CommandArgs;
using command_rows::CommandRow;
using command_rows::Need;
using command_rows::Runs;

namespace {

constexpr ArgSpec kWorkspace{"workspaceId", ArgKind::Text};
constexpr ArgSpec kEnvironment{"environmentId", ArgKind::Text, Need::Optional};
constexpr ArgSpec kRequiredEnvironment{"environmentId", ArgKind::Text};

LocalRunnerState& runner(shell::App& app) { return app.state<LocalRunnerState>(); }

CommandRow row(std::string_view name, std::vector<ArgSpec> args, CommandRow::Body body) {
  return {name, Runs::Lane, command_lane(name), std::move(args), std::move(body)};
}

}  // namespace

std::vector<CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<CommandRow> rows;
  rows.push_back(row("local_runner_status", {kWorkspace, kEnvironment}, [](App& app, Invocation& call, CommandArgs& a) {
    answer(call, local_runner_status(app, call.window, runner(app), a.text(0), a.optional_text(1)));
  }));
  rows.push_back(row("local_runner_connect", {kWorkspace, kEnvironment, {"code", ArgKind::Text}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_connect(app, call.window, runner(app), a.text(0), a.optional_text(1),
                                                         a.text(2)));
                     }));
  rows.push_back(row("local_runner_prepare", {kWorkspace, kEnvironment}, [](App& app, Invocation& call, CommandArgs& a) {
    answer(call, local_runner_prepare(app, call.window, runner(app), a.text(0), a.optional_text(1)));
  }));
  rows.push_back(row("local_runner_disconnect", {kWorkspace}, [](App& app, Invocation& call, CommandArgs& a) {
    answer(call, local_runner_disconnect(app, call.window, runner(app), a.text(0)));
  }));
  rows.push_back(row("local_runner_login", {kWorkspace, kEnvironment, {"provider", ArgKind::Text}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_login(app, call.window, runner(app), a.text(0), a.optional_text(1),
                                                       a.text(2)));
                     }));
  rows.push_back(row("local_runner_wake", {kWorkspace, kEnvironment}, [](App& app, Invocation& call, CommandArgs& a) {
    answer(call, local_runner_wake(app, call.window, runner(app), a.text(0), a.optional_text(1)));
  }));
  rows.push_back(row("local_runner_interrupt", {kWorkspace, kEnvironment, {"jobId", ArgKind::Text}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_interrupt(app, call.window, runner(app), a.text(0),
                                                           a.optional_text(1), a.text(2)));
                     }));
  rows.push_back(row("local_runner_usage", {kWorkspace, kEnvironment, {"request", ArgKind::Any}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_usage(app, call.window, a.text(0), a.optional_text(1), a.any(2)));
                     }));
  rows.push_back(row("local_runner_review", {kWorkspace, kEnvironment, {"request", ArgKind::Any}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_review(app, call.window, a.text(0), a.optional_text(1), a.any(2)));
                     }));
  rows.push_back(row("local_runner_env_files",
                     {kWorkspace, kRequiredEnvironment, {"repositoryId", ArgKind::Text, Need::Optional},
                      {"file", ArgKind::Text, Need::Optional}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_env_files(app, call.window, a.text(0), a.text(1), a.optional_text(2),
                                                           a.optional_text(3)));
                     }));
  rows.push_back(row("local_runner_project_branches", {kWorkspace, kRequiredEnvironment},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       answer(call, local_runner_project_branches(app, call.window, a.text(0), a.text(1)));
                     }));
  rows.push_back(row("local_runner_choose_project",
                     {kWorkspace,
                      {"selection", ArgKind::Text, Need::Optional},
                      {"selectOnly", ArgKind::Flag, Need::Optional},
                      {"folderIndexes", ArgKind::Indexes, Need::Optional},
                      {"name", ArgKind::Text, Need::Optional},
                      kEnvironment,
                      {"loadOnly", ArgKind::Flag, Need::Optional},
                      {"scratch", ArgKind::Flag, Need::Optional}},
                     [](App& app, Invocation& call, CommandArgs& a) {
                       auto workspace = a.text(0);
                       ChooseProject choice{a.optional_text(1), a.optional_flag(2), a.optional_indexes(3),
                                            a.optional_text(4), a.optional_text(5), a.optional_flag(6),
                                            a.optional_flag(7)};
                       local_runner_choose_project(app, call.window, runner(app), std::move(workspace),
                                                   std::move(choice), answer_later(call));
                     }));
  return rows;
}

}  // namespace quarn::local_runner
