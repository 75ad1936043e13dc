#pragma once

// The tray's status line, tooltip and quit item, refreshed from the local summary.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/identity.hpp"
#include "base/result.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"

namespace quarn::local_tray {

inline constexpr std::string_view kDisplayName = base::kProductName;
inline constexpr std::string_view kStatusChecking = "Checking local execution…";
inline constexpr std::string_view kStatusUpdating = "Updating local execution…";
inline constexpr std::string_view kStatusUnavailable = "Local status unavailable";
inline constexpr std::string_view kStatusConnected = "Local execution connected";
inline constexpr std::string_view kStatusConnections = "Local execution";
inline constexpr std::string_view kStatusNone = "No local projects connected";
inline constexpr std::string_view kStopAndQuit = "Stop local runs and quit";
inline constexpr std::string_view kOpenText = "Open " QUARN_PRODUCT_NAME;
inline constexpr std::string_view kQuitText = "Quit " QUARN_PRODUCT_NAME;
inline constexpr auto kStatusPause = std::chrono::seconds(3);

// What the loop changes of the tray. Implementations carry the change to the UI thread; a
// change that fails is dropped.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void set_status_text(const std::string& text) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_quit_text(const std::string& text) = 0;
  virtual void set_quit_enabled(bool enabled) = 0;
};

using SummarySource = std::function<base::Result<local_runner::LocalSummary>(const shell::App&)>;

// The status line for a summary: tasks first, then connected runners, then connections.
std::string status_text(const local_runner::LocalSummary& summary);
std::string tooltip_text(std::string_view status);
std::string quit_text(const local_runner::LocalSummary& summary);

// One cycle. Answers whether the pause follows: a summary overtaken by a stop is dropped and
// the next cycle comes at once.
bool status_cycle(const shell::App& app, TrayView& view, const SummarySource& summary);

// Runs next once delay has passed. Between cycles the loop is a pending timer, not a busy
// thread, so it holds no thread while idle and Runtime::drain never waits for it.
using Pause = std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> next)>;
// The runtime's timers, handing each cycle to the shell's own lane.
Pause runtime_pause();

// Starts the cycles on the task runtime and returns: the first at once, then one kStatusPause
// after each refresh, for ever. The summary runs on the blocking pool, one at a time.
void status_loop(shell::App app, std::shared_ptr<TrayView> view, Pause pause, SummarySource summary);

}  // namespace quarn::local_tray
