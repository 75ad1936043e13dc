/*
 * Carries out the page's requests to download and to install the update already held in
 * DesktopUpdateState. Each command checks and changes that record under its lock, hands the slow
 * part to a background task and returns the status as it stood at that moment. The task reports
 * back only through the same record: a finished download leaves its bytes and Phase::Ready there,
 * and install takes those bytes out. A failure stores its error and puts the record back into a
 * state from which the command can be repeated.
 */
#include <memory>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"
#include "lifecycle/restart.hpp"
#include "updates/commands.hpp"
#include "updates/facility.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kNoUpdate = "No update is available";
constexpr std::string_view kNotReady = "The update is not ready for this action";
constexpr std::string_view kDownloadFirst = "Download the update first";

auto locked(DesktopUpdateState& state) {
  auto pending = state.pending_update.lock();
  if (pending.poisoned()) update_state_poisoned();
  return pending;
}

void download_task(shell::App app, FoundUpdate update) {
  auto& state = app.state<DesktopUpdateState>();
  auto on_chunk = [&state](std::size_t length, std::optional<std::uint64_t> total) {
    // Locked afresh for each chunk, so status polls get in between and see the count grow.
    auto pending = locked(state);
    pending->update_status.downloaded += length;
    pending->update_status.total = total;
  };
  auto package = download_update(facility_settings(), update, on_chunk, [] {});
  auto pending = locked(state);
  if (package) {
    pending->package_bytes = std::move(*package);
    pending->update_status.phase = Phase::Ready;
  } else {
    // Available is the one phase desktop_update_download accepts, so the page can try again.
    pending->update_status.phase = Phase::Available;
    pending->update_status.error = std::move(package.error());
  }
}

// The package travels in its own allocation from the record to the installer and back.
using Package = std::shared_ptr<std::vector<std::uint8_t>>;

void install_work(shell::App app, FoundUpdate update, Package package) {
  std::string failure;
  // The restart is prepared before the package is installed. If preparing fails, nothing has been
  // installed and there is nothing to roll back; if installing fails, the preparation is undone.
  if (auto prepared = lifecycle::prepare_restart(app); !prepared) {
    failure = std::move(prepared.error());
  } else if (auto installed = install_package(facility_settings(), update, *package, default_temp_root());
             installed) {
    app.platform().restart();
    return;
  } else {
    lifecycle::roll_back_restart(app);
    failure = std::move(installed.error());
  }
  auto pending = locked(app.state<DesktopUpdateState>());
  // With the bytes back in the record, another install attempt needs no new download.
  pending->package_bytes = std::move(*package);
  pending->update_status.phase = Phase::Ready;
  pending->update_status.error = std::move(failure);
}

}  // namespace

base::Result<UpdateStatus> desktop_update_download(shell::App app) {
  UpdateStatus answer;
  FoundUpdate update;
  {
    auto pending = locked(app.state<DesktopUpdateState>());
    if (!pending->found_update) return base::fail(kNoUpdate);
    // Check and change happen under one lock, so of two quick calls the second finds Downloading
    // and is refused.
    if (pending->update_status.phase != Phase::Available) return base::fail(kNotReady);
    auto& status = pending->update_status;
    status.phase = Phase::Downloading;
    status.error.reset();
    status.downloaded = 0;
    status.total.reset();
    answer = status;
    update = *pending->found_update;
  }
  // On the shell's own lane: the download blocks for as long as it takes, and no burst of page
  // calls may hold up its start.
  base::Runtime::global().spawn_blocking(
      [app = std::move(app), update = std::move(update)]() mutable { download_task(std::move(app), std::move(update)); },
      base::Runtime::Lane::General);
  return answer;
}

base::Result<UpdateStatus> desktop_update_install(shell::App app) {
  UpdateStatus answer;
  FoundUpdate update;
  Package package;
  {
    auto pending = locked(app.state<DesktopUpdateState>());
    if (!pending->found_update) return base::fail(kNoUpdate);
    if (!pending->package_bytes) return base::fail(kDownloadFirst);
    pending->update_status.phase = Phase::Installing;
    pending->update_status.error.reset();
    package = std::make_shared<std::vector<std::uint8_t>>(std::move(*pending->package_bytes));
    // A moved-from optional still holds a value, an empty vector. Without the reset a second
    // install call would pass the check above.
    pending->package_bytes.reset();
    answer = pending->update_status;
    update = *pending->found_update;
  }
  // Its own thread at once, whatever burst of other work is queued.
  base::Runtime::global().spawn_blocking(
      [app = std::move(app), update = std::move(update), package = std::move(package)]() mutable {
        install_work(std::move(app), std::move(update), std::move(package));
      },
      base::Runtime::Lane::Reserve);
  return answer;
}

}  // namespace quarn::updates
