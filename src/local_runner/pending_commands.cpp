// The runner commands have not landed yet. Each answers that it is missing, so a page never
// mistakes a stub for success; the real bodies replace this file.

#include <string_view>

#include "local_runner/commands.hpp"

namespace quarn::local_runner {

namespace {

// The leading space separates this text from the command name put before it, giving for example
// "local_runner_status is not available in this build".
constexpr std::string_view kNotAvailable = " is not available in this build";

// The error type converts implicitly to the `base::Result<base::Json>` that each command returns.
// Both views are copied into strings before joining, so the message owns its text.
std::unexpected<std::string> missing(std::string_view command) {
  return base::fail(std::string(command) + std::string(kNotAvailable));
}

}  // namespace

// The parameters are unnamed because nothing reads them: no window is authorized, no lock is
// taken, and the answer is the same for every workspace id.
base::Result<base::Json> local_runner_status(shell::App, WindowRef, LocalRunnerState&, std::string, OptText) {
  return missing("local_runner_status");
}
base::Result<base::Json> local_runner_connect(shell::App, WindowRef, LocalRunnerState&, std::string, OptText,
                                              std::string) {
  return missing("local_runner_connect");
}
base::Result<base::Json> local_runner_prepare(shell::App, WindowRef, LocalRunnerState&, std::string, OptText) {
  return missing("local_runner_prepare");
}
base::Result<base::Json> local_runner_disconnect(shell::App, WindowRef, LocalRunnerState&, std::string) {
  return missing("local_runner_disconnect");
}
// Has the same signature as the definition in login.cpp, so one program can link only one of the
// two.
base::Result<base::Json> local_runner_login(shell::App, WindowRef, LocalRunnerState&, std::string, OptText,
                                            std::string) {
  return missing("local_runner_login");
}
base::Result<base::Json> local_runner_wake(shell::App, WindowRef, LocalRunnerState&, std::string, OptText) {
  return missing("local_runner_wake");
}
// The job id's length is not tested here, so even a malformed id gets this answer rather than
// `kInvalidJob`.
base::Result<base::Json> local_runner_interrupt(shell::App, WindowRef, LocalRunnerState&, std::string, OptText,
                                                std::string) {
  return missing("local_runner_interrupt");
}
base::Result<base::Json> local_runner_usage(shell::App, WindowRef, std::string, OptText, base::Json) {
  return missing("local_runner_usage");
}
base::Result<base::Json> local_runner_review(shell::App, WindowRef, std::string, OptText, base::Json) {
  return missing("local_runner_review");
}
base::Result<base::Json> local_runner_env_files(shell::App, WindowRef, std::string, std::string, OptText, OptText) {
  return missing("local_runner_env_files");
}
base::Result<base::Json> local_runner_project_branches(shell::App, WindowRef, std::string, std::string) {
  return missing("local_runner_project_branches");
}
// Returns its answer directly, whereas the overload in projects.cpp returns void and answers
// through `Done`.
base::Result<base::Json> local_runner_choose_project(shell::App, WindowRef, LocalRunnerState&, std::string,
                                                     ChooseProject) {
  return missing("local_runner_choose_project");
}

}  // namespace quarn::local_runner
