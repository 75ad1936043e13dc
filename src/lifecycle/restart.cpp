/*
 * Takes the quit gate for a restart, stopping local execution on the caller's own thread. Success
 * leaves the gate claimed and the exit allowed, so a caller that then does not restart must call
 * roll_back_restart, or later quits would be ignored.
 */
#include <string_view>

#include "lifecycle/restart.hpp"
#include "local_runner/state.hpp"
#include "local_runner/stop.hpp"

namespace quarn::lifecycle {

namespace {

constexpr std::string_view kAlreadyShuttingDown = "Quarn is already shutting down";

}  // namespace

base::Status prepare_restart(const shell::App& app) {
  auto& tray = app.state<LocalTrayState>();
  // A quit or another restart holds the way out: leave its counts alone.
  if (tray.quit_requested.exchange(true)) return base::fail(kAlreadyShuttingDown);
  tray.stop_attempts.fetch_add(1);
  auto stopped = local_runner::stop_local_execution(app);
  if (stopped) {
    tray.exit_allowed.store(true);
    return {};
  }
  roll_back_restart(app);
  return stopped;
}

void roll_back_restart(const shell::App& app) {
  auto& tray = app.state<LocalTrayState>();
  app.state<local_runner::LocalRunnerState>().processes->quitting.store(false);
  // Needed after an allowed restart, which set it to true; after a failed stop, this attempt never
  // set it.
  tray.exit_allowed.store(false);
  tray.stop_attempts.fetch_sub(1);
  tray.quit_requested.store(false);
}

}  // namespace quarn::lifecycle
