#include "updates/update_loop.hpp"

#include <cstdio>

#include "base/diagnostics.hpp"
#include "base/runtime.hpp"
#include "updates/facility.hpp"

namespace quarn::updates {

namespace {

constexpr const char* kCheckFailed = "updater: check failed: ";

// One check and what follows from it; true while no update has been found.
bool check_once(const shell::App& app, const UpdateCheck& check) {
  auto found = check();
  if (!found) {
    base::diagnostic(kCheckFailed, found.error());
    return true;
  }
  if (!*found) return true;
  auto pending = app.state<DesktopUpdateState>().pending_update.lock();
  if (pending.poisoned()) update_state_poisoned();
  pending->update_status.version = (*found)->version;
  pending->update_status.phase = Phase::Available;
  pending->found_update = std::move(**found);
  return false;
}

}  // namespace

void run_update_loop(shell::App app) {
  // The pause is a runtime timer, so no worker is held for the 20 minutes in between.
  if (check_once(app, [] { return check_for_update(facility_settings()); })) {
    base::Runtime::global().run_after(kCheckPause, [app = std::move(app)] { run_update_loop(app); });
  }
}

void run_update_loop(shell::App app, const base::Clock& clock, const UpdateCheck& check) {
  while (check_once(app, check)) clock.sleep_for(kCheckPause);
}

}  // namespace quarn::updates
