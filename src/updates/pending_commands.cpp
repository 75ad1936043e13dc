// Download and install have not landed yet: each answers that it is missing, so a page never
// mistakes a stub for success; the real bodies replace this file.

#include <string_view>

#include "updates/commands.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kNotAvailable = " is not available in this build";
constexpr std::string_view kNoUpdate = "No update is available";

// Without a check loop nothing is ever found, so the first refusal of both commands applies.
base::Result<UpdateStatus> refuse_without_update(shell::App app, std::string_view command) {
  auto& state = app.state<DesktopUpdateState>();
  auto pending = state.pending_update.lock();
  if (pending.poisoned()) update_state_poisoned();
  if (!pending->found_update) return base::fail(std::string(kNoUpdate));
  return base::fail(std::string(command) + std::string(kNotAvailable));
}

}  // namespace

base::Result<UpdateStatus> desktop_update_download(shell::App app) {
  return refuse_without_update(std::move(app), "desktop_update_download");
}

base::Result<UpdateStatus> desktop_update_install(shell::App app) {
  return refuse_without_update(std::move(app), "desktop_update_install");
}

}  // namespace quarn::updates
