// `local_runner_usage` and `local_runner_review`: the page's request handed to the runner as
// it is, and a review target opened with the desktop's opener. Neither takes a lock of the
// bridge: these runs go side by side with everything else.

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/child_watch.hpp"
#include "base/run_child.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"

namespace quarn::local_runner {
namespace {

constexpr std::string_view kUsageUnavailable = "Local usage is unavailable. Reconnect this computer or update Quarn Desktop.";
constexpr std::string_view kUsageIncomplete = "Local usage is unavailable";
constexpr std::string_view kNoOpenerTarget = "Local review did not return an opener target";
constexpr std::string_view kCouldNotOpen = "Could not open the local task";
// Ours: the opener, or the handler it passes the target to, would read the target as an option.
constexpr std::string_view kTargetLikeOption = "Local review returned an opener target that would be read as an option";
constexpr char kOpener[] = "xdg-open";

// "scheme:" at the start, after the URL rules for a scheme.
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  return colon != std::string_view::npos && base::is_url_scheme(text.substr(0, colon));
}

// Only these actions ask for the runner's target to be opened (exact, case-sensitive).
bool asks_for_opener(const base::Json& request) {
  if (!request.is_object()) return false;
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return false;
  const auto& text = action->get_ref<const std::string&>();
  return text == "preview" || text == "folder";
}

// The target as one argument of the opener, never through a shell; the opener keeps our own
// standard streams, environment and working directory. What it starts (a file manager) keeps
// them too, so nothing of ours ends it when we quit.
base::Result<base::Json> open_target(const std::string& target) {
  base::SpawnOptions options;
  options.argv = {kOpener, target};
  options.stdin_mode = base::Stdio::Inherit;
  options.stdout_mode = base::Stdio::Inherit;
  options.stderr_mode = base::Stdio::Inherit;
  auto child = base::start_child(options);
  if (!child) return base::fail(child.error().bare_text());
  auto ended = std::make_shared<std::promise<base::Result<base::ExitStatus>>>();
  auto status_of = ended->get_future();
  base::watch_child(std::move(*child), {},
                    [ended](base::Result<base::ExitStatus> status) { ended->set_value(std::move(status)); });
  auto status = status_of.get();
  if (!status) return base::fail(std::move(status.error()));
  if (!status->success()) return base::fail(kCouldNotOpen);
  return base::Json{{"opened", true}};
}

// A path is handed on as it is; an address is checked as open_external checks it. An address
// whose scheme is there but whose rest cannot be parsed, so not checked, is refused too: the
// opener still picks a handler by its scheme.
bool reads_as_option(const std::string& target) {
  if (target.starts_with('-')) return true;
  auto url = base::Url::parse(target);
  if (url) return base::reads_as_option(*url);
  return has_scheme(target);
}

base::Result<base::Json> review(const shell::App& app, const WorkspaceId& workspace,
                                const std::optional<std::string>& environment, const base::Json& request) {
  auto runtime = runtime_directory(app);
  if (!runtime) return base::fail(std::move(runtime.error()));
  auto dir = project_directory(app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));
  auto answer = run_cli(*runtime, *dir, "review", request);
  if (!answer || !asks_for_opener(request)) return answer;
  auto target = answer->is_object() ? answer->find("target") : answer->end();
  if (target == answer->end() || !target->is_string()) return base::fail(kNoOpenerTarget);
  const auto& text = target->get_ref<const std::string&>();
  if (reads_as_option(text)) return base::fail(kTargetLikeOption);
  return open_target(text);
}

}  // namespace

base::Result<base::Json> local_runner_usage(shell::App app, WindowRef window, std::string workspace_id,
                                            OptText environment_id, base::Json request) {
  Frame frame;
  frame.blocking_part = [app, environment = std::move(environment_id),
                         request = std::move(request)](WorkspaceId workspace) -> base::Result<base::Json> {
    auto runtime = runtime_directory(app);
    if (!runtime) return base::fail(std::move(runtime.error()));
    auto dir = project_directory(app, workspace, environment);
    if (!dir) return base::fail(std::move(dir.error()));
    // Whatever went wrong with the run, the page gets one fixed text.
    auto answer = run_cli(*runtime, *dir, "usage", request);
    if (!answer) return base::fail(kUsageUnavailable);
    return answer;
  };
  frame.incomplete_text = kUsageIncomplete;
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

base::Result<base::Json> local_runner_review(shell::App app, WindowRef window, std::string workspace_id,
                                             OptText environment_id, base::Json request) {
  Frame frame;
  frame.own_test = [&request] { return check_review_request(request); };
  frame.blocking_part = [app, environment = std::move(environment_id),
                         request](WorkspaceId workspace) { return review(app, workspace, environment, request); };
  return run_frame(base::Runtime::global(), *window, workspace_id, std::move(frame));
}

}  // namespace quarn::local_runner
