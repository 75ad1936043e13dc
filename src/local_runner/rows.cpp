/*
 * Builds the table that ties each local_runner command name to an argument struct, a grant, a lane
 * and the function that does the work. The struct's fields() pairs the page's argument names with
 * members, and the row's lambda moves those members into the command function and answers the call
 * with its result. Choosing a project differs: it is handed a completion and answers through that.
 * Rows whose command needs the shared LocalRunnerState look it up in the app at call time.
 */
#include "local_runner/commands.hpp"

namespace quarn::local_runner {

using command_interface::answer;
using command_interface::answer_later;
using command_interface::ArgField;
using command_interface::CommandRow;
using command_interface::GrantedBy;
using Lane = base::Runtime::Lane;

namespace {

constexpr std::string_view kWorkspaceId = "workspaceId";
constexpr std::string_view kEnvironmentId = "environmentId";

// The page's arguments of each command, in the order they are read.
struct Scoped {
  std::string workspace_id;
  // May stay empty: local_runner_status then skips its search for an existing connection directory
  // and goes straight to project_directory.
  OptText environment_id;
  static std::vector<ArgField<Scoped>> fields() {
    return {{kWorkspaceId, &Scoped::workspace_id}, {kEnvironmentId, &Scoped::environment_id}};
  }
};

struct Disconnect {
  std::string workspace_id;
  // Has no environment because local_runner_disconnect takes the workspace alone.
  static std::vector<ArgField<Disconnect>> fields() { return {{kWorkspaceId, &Disconnect::workspace_id}}; }
};

struct Connect : Scoped {
  std::string code;
  // Hides Scoped::fields(), so the inherited members have to be listed again. Without this list
  // the name would still resolve to Scoped's, which knows nothing of `code`. The other structs
  // derived from Scoped repeat the pair for the same reason.
  static std::vector<ArgField<Connect>> fields() {
    return {{kWorkspaceId, &Connect::workspace_id}, {kEnvironmentId, &Connect::environment_id}, {"code", &Connect::code}};
  }
};

struct Login : Scoped {
  std::string provider;
  static std::vector<ArgField<Login>> fields() {
    return {{kWorkspaceId, &Login::workspace_id}, {kEnvironmentId, &Login::environment_id},
            {"provider", &Login::provider}};
  }
};

struct Interrupt : Scoped {
  std::string job_id;
  static std::vector<ArgField<Interrupt>> fields() {
    return {{kWorkspaceId, &Interrupt::workspace_id}, {kEnvironmentId, &Interrupt::environment_id},
            {"jobId", &Interrupt::job_id}};
  }
};

// For usage and review.
struct Request : Scoped {
  // Stays raw JSON: the row passes it on without looking inside, so its shape is a matter for the
  // command function.
  base::Json request;
  static std::vector<ArgField<Request>> fields() {
    return {{kWorkspaceId, &Request::workspace_id}, {kEnvironmentId, &Request::environment_id},
            {"request", &Request::request}};
  }
};

// For the environment's own commands, whose environment is required.
struct InEnvironment {
  std::string workspace_id;
  // A plain string where Scoped has OptText, so the command functions have no empty optional to
  // handle. This difference in type is why the struct does not derive from Scoped.
  std::string environment_id;
  static std::vector<ArgField<InEnvironment>> fields() {
    return {{kWorkspaceId, &InEnvironment::workspace_id}, {kEnvironmentId, &InEnvironment::environment_id}};
  }
};

struct EnvFiles : InEnvironment {
  OptText repository_id;
  OptText file;
  static std::vector<ArgField<EnvFiles>> fields() {
    return {{kWorkspaceId, &EnvFiles::workspace_id},
            {kEnvironmentId, &EnvFiles::environment_id},
            {"repositoryId", &EnvFiles::repository_id},
            {"file", &EnvFiles::file}};
  }
};

// Derives from ChooseProject so that the row can hand that part on in one piece. A member added to
// ChooseProject must also be named in fields(), or the page's value for it is not read.
struct Choose : ChooseProject {
  std::string workspace_id;
  static std::vector<ArgField<Choose>> fields() {
    // The environment comes sixth here, not second as in the other lists; moving it up changes the
    // order of reading.
    return {{kWorkspaceId, &Choose::workspace_id},  {"selection", &Choose::selection},
            {"selectOnly", &Choose::select_only},   {"folderIndexes", &Choose::folder_indexes},
            {"name", &Choose::name},                {kEnvironmentId, &Choose::environment_id},
            {"loadOnly", &Choose::load_only},       {"scratch", &Choose::scratch}};
  }
};

// Only the main window may call them.
const GrantedBy kMainWindow{"local-execution-staging"};
// No page may call it.
const GrantedBy kNoPage{};

// Returns a reference because LocalRunnerState cannot be copied. Work that may outlast the call
// copies the shared pointers inside it instead, as local_runner_status does with the setup lock
// and the processes.
LocalRunnerState& runner(shell::App& app) { return app.state<LocalRunnerState>(); }

// Args cannot be deduced and is named by the caller, while Fn comes from the lambda. Runs::Lane is
// the same for every row, so only the `lane` argument varies where a body runs.
template <class Args, class Fn>
CommandRow row(std::string_view name, const GrantedBy& granted_by, Lane lane, Fn body) {
  return command_interface::command_row<Args>(name, granted_by, command_interface::Runs::Lane, lane, std::move(body));
}

// The rows of the commands that read only the workspace and maybe an environment.
using ScopedBody = base::Result<base::Json> (*)(shell::App, WindowRef, LocalRunnerState&, std::string, OptText);
// The body is a function pointer captured by value, so the row does not depend on this call's
// locals. A command fits only if its signature matches ScopedBody exactly, by-value App included.
CommandRow scoped_row(std::string_view name, const GrantedBy& granted_by, Lane lane, ScopedBody body) {
  return row<Scoped>(name, granted_by, lane, [body](shell::App& app, shell::Invocation& call, Scoped& a) {
    answer(call, body(app, call.window, runner(app), std::move(a.workspace_id), std::move(a.environment_id)));
  });
}

// The rows of usage and review.
using RequestBody = base::Result<base::Json> (*)(shell::App, WindowRef, std::string, OptText, base::Json);
// Takes neither grant nor lane, since both are fixed here. The body gets no LocalRunnerState, and
// a command that waits for the setup lock does not belong in this helper, because the lane is
// Calls.
CommandRow request_row(std::string_view name, RequestBody body) {
  return row<Request>(name, kMainWindow, Lane::Calls, [body](shell::App& app, shell::Invocation& call, Request& a) {
    answer(call, body(app, call.window, std::move(a.workspace_id), std::move(a.environment_id), std::move(a.request)));
  });
}

}  // namespace

// Those that wait for the setup lock run on the serial lane.
std::vector<CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<CommandRow> rows;
  // Serial although it looks like a plain query: status_part waits for the setup lock and holds it
  // while ensure_daemon runs.
  rows.push_back(scoped_row("local_runner_status", kMainWindow, Lane::Serial, local_runner_status));
  rows.push_back(row<Connect>("local_runner_connect", kMainWindow, Lane::Serial, [](App& app, Invocation& call, Connect& a) {
    // The strings are moved out of `a`, here and in the rows below, so nothing may read them after
    // the call.
    answer(call, local_runner_connect(app, call.window, runner(app), std::move(a.workspace_id),
                                      std::move(a.environment_id), std::move(a.code)));
  }));
  rows.push_back(scoped_row("local_runner_prepare", kMainWindow, Lane::Serial, local_runner_prepare));
  rows.push_back(row<Disconnect>("local_runner_disconnect", kMainWindow, Lane::Serial,
                                 [](App& app, Invocation& call, Disconnect& a) {
                                   answer(call, local_runner_disconnect(app, call.window, runner(app),
                                                                        std::move(a.workspace_id)));
                                 }));
  rows.push_back(row<Login>("local_runner_login", kMainWindow, Lane::Serial, [](App& app, Invocation& call, Login& a) {
    answer(call, local_runner_login(app, call.window, runner(app), std::move(a.workspace_id),
                                    std::move(a.environment_id), std::move(a.provider)));
  }));
  // The one scoped_row outside the serial lane and the one row granted to no page; passing
  // kMainWindow would open it to the main window.
  rows.push_back(scoped_row("local_runner_wake", kNoPage, Lane::Calls, local_runner_wake));
  // Receives the state yet runs on the Calls lane, so local_runner_interrupt must not come to wait
  // for the setup lock unless this lane changes too.
  rows.push_back(row<Interrupt>("local_runner_interrupt", kMainWindow, Lane::Calls,
                                [](App& app, Invocation& call, Interrupt& a) {
                                  answer(call, local_runner_interrupt(app, call.window, runner(app),
                                                                      std::move(a.workspace_id),
                                                                      std::move(a.environment_id), std::move(a.job_id)));
                                }));
  rows.push_back(request_row("local_runner_usage", local_runner_usage));
  rows.push_back(request_row("local_runner_review", local_runner_review));
  rows.push_back(row<EnvFiles>("local_runner_env_files", kMainWindow, Lane::Calls,
                               [](App& app, Invocation& call, EnvFiles& a) {
                                 // An empty repository or file is passed on as it is; the row
                                 // fills in no default.
                                 answer(call, local_runner_env_files(app, call.window, std::move(a.workspace_id),
                                                                     std::move(a.environment_id),
                                                                     std::move(a.repository_id), std::move(a.file)));
                               }));
  rows.push_back(row<InEnvironment>("local_runner_project_branches", kMainWindow, Lane::Calls,
                                    [](App& app, Invocation& call, InEnvironment& a) {
                                      answer(call, local_runner_project_branches(app, call.window,
                                                                                 std::move(a.workspace_id),
                                                                                 std::move(a.environment_id)));
                                    }));
  rows.push_back(row<Choose>("local_runner_choose_project", kMainWindow, Lane::Calls,
                             [](App& app, Invocation& call, Choose& a) {
                               // The two moves take separate parts of `a`: workspace_id is
                               // Choose's own member, and the cast below narrows the second move
                               // to the ChooseProject base. Neither can therefore see a member the
                               // other has emptied.
                               auto workspace = std::move(a.workspace_id);
                               // Not wrapped in answer() like the other rows: the result arrives
                               // through the completion made by answer_later, not as a return
                               // value.
                               local_runner_choose_project(app, call.window, runner(app), std::move(workspace),
                                                           std::move(static_cast<ChooseProject&>(a)),
                                                           answer_later(call));
                             }));
  return rows;
}

}  // namespace quarn::local_runner
