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
  run_update_loop(
      std::move(app), [] { return check_for_update(facility_settings()); },
      [](std::chrono::steady_clock::duration delay, std::function<void()> job) {
        base::Runtime::global().run_after(delay, std::move(job), base::Runtime::Lane::General);
      });
}

void run_update_loop(shell::App app, UpdateCheck check, Timer timer) {
  if (!check_once(app, check)) return;
  auto next = [app, check, timer]() { run_update_loop(app, check, timer); };
  timer(kCheckPause, std::move(next));
}

void run_update_loop(shell::App app, const base::Clock& clock, const UpdateCheck& check) {
  run_update_loop(std::move(app), check, [&clock](std::chrono::steady_clock::duration delay, std::function<void()> job) {
    clock.sleep_for(delay);
    job();
  });
}

}  // namespace quarn::updates
