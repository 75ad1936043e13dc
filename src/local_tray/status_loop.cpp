/*
 * Turns the local summary into the tray's texts, one cycle after another. status_loop starts a
 * shared Loop, whose run repeats status_cycle until it answers true and then hands pause a
 * continuation that runs it again. Each cycle reads the stop counter in LocalTrayState before
 * fetching the summary and again after it, so a running stop takes precedence over the figures.
 */
#include "local_tray/status_loop.hpp"

#include "base/runtime.hpp"
#include "lifecycle/quit_gate.hpp"

namespace quarn::local_tray {

// One active task gives "1 local task active", two give "2 local tasks active"; the connection
// counts matter only when no task is active.
std::string status_text(const local_runner::LocalSummary& summary) {
  if (summary.active_tasks > 0) {
    return std::to_string(summary.active_tasks) + " local task" + (summary.active_tasks == 1 ? "" : "s") + " active";
  }
  if (summary.connected > 0) return std::string(kStatusConnected);
  if (summary.connections > 0) return std::string(kStatusConnections);
  return std::string(kStatusNone);
}

std::string tooltip_text(std::string_view status) {
  return std::string(kDisplayName) + " \u00b7 " + std::string(status);
}

std::string quit_text(const local_runner::LocalSummary& summary) {
  return std::string(summary.active_tasks > 0 ? kStopAndQuit : kQuitText);
}

bool status_cycle(const shell::App& app, TrayView& view, const SummarySource& summary) {
  auto& tray = app.state<lifecycle::LocalTrayState>();
  // Set on every cycle, so the item is enabled again after a failed stop has cleared
  // quit_requested.
  view.set_quit_enabled(!tray.quit_requested.load());
  if (tray.stop_attempts.load() > 0) {
    view.set_status_text(std::string(kStatusUpdating));
    return true;
  }
  auto got = base::Runtime::global().blocking([&app, &summary] { return summary(app); }).get();
  // The outer result is the runtime's, the inner one the summary's. If either fails, the tooltip
  // and the quit text keep their last values.
  if (!got || !*got) {
    view.set_status_text(std::string(kStatusUnavailable));
    return true;
  }
  // A stop that began meanwhile makes this summary stale.
  if (tray.stop_attempts.load() > 0) return false;
  const auto text = status_text(**got);
  view.set_status_text(text);
  view.set_tooltip(tooltip_text(text));
  view.set_quit_text(quit_text(**got));
  return true;
}

namespace {

struct Loop : std::enable_shared_from_this<Loop> {
  Loop(shell::App app, std::shared_ptr<TrayView> view, Pause pause, SummarySource summary)
      : app(std::move(app)), view(std::move(view)), pause(std::move(pause)), summary(std::move(summary)) {}

  void run() {
    while (!status_cycle(app, *view, summary)) {
    }
    // The pending continuation owns the Loop, so nothing else has to hold it between cycles.
    pause(kStatusPause, [self = shared_from_this()] { self->run(); });
  }

  shell::App app;
  std::shared_ptr<TrayView> view;
  Pause pause;
  SummarySource summary;
};

}  // namespace

Pause runtime_pause() {
  return [](std::chrono::steady_clock::duration delay, std::function<void()> next) {
    base::Runtime::global().run_after(delay, std::move(next), base::Runtime::Lane::General);
  };
}

void status_loop(shell::App app, std::shared_ptr<TrayView> view, Pause pause, SummarySource summary) {
  auto loop = std::make_shared<Loop>(std::move(app), std::move(view), std::move(pause), std::move(summary));
  // On the shell's own lane, where no burst of page calls can keep a cycle waiting.
  base::Runtime::global().spawn_blocking([loop] { loop->run(); }, base::Runtime::Lane::General);
}

}  // namespace quarn::local_tray
