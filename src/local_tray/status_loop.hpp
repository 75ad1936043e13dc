#pragma once

// The tray's status line, tooltip and quit item, refreshed from the local summary.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"

namespace quarn::local_tray {

inline constexpr std::string_view kDisplayName = "Quarn Staging";
inline constexpr std::string_view kStatusChecking = "Checking local execution…";
inline constexpr std::string_view kStatusUpdating = "Updating local execution…";
inline constexpr std::string_view kStatusUnavailable = "Local status unavailable";
inline constexpr std::string_view kStatusConnected = "Local execution connected";
inline constexpr std::string_view kStatusConnections = "Local execution";
inline constexpr std::string_view kStatusNone = "No local projects connected";
inline constexpr std::string_view kStopAndQuit = "Stop local runs and quit";
inline constexpr std::string_view kOpenText = "Open Quarn Staging";
inline constexpr std::string_view kQuitText = "Quit Quarn Staging";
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

// Cycles for ever: the first at once, then kStatusPause on clock after each refresh. The
// summary runs on the blocking pool, one at a time.
[[noreturn]] void status_loop(shell::App app, std::shared_ptr<TrayView> view, const base::Clock& clock,
                              SummarySource summary);

}  // namespace quarn::local_tray
