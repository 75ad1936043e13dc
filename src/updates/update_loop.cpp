#include "updates/update_loop.hpp"

#include <cstdio>

#include "updates/facility.hpp"

namespace quarn::updates {

namespace {
constexpr const char* kCheckFailed = "updater: check failed: ";
}  // namespace

void run_update_loop(shell::App app) {
  run_update_loop(std::move(app), base::system_clock(), [] { return check_for_update(facility_settings()); });
}

void run_update_loop(shell::App app, const base::Clock& clock, const UpdateCheck& check) {
  auto& state = app.state<DesktopUpdateState>();
  for (;;) {
    auto found = check();
    if (!found) {
      std::fprintf(stderr, "%s%s\n", kCheckFailed, found.error().c_str());
    } else if (*found) {
      auto pending = state.pending_update.lock();
      if (pending.poisoned()) update_state_poisoned();
      pending->update_status.version = (*found)->version;
      pending->update_status.phase = Phase::Available;
      pending->found_update = std::move(**found);
      return;
    }
    clock.sleep_for(kCheckPause);
  }
}

}  // namespace quarn::updates
