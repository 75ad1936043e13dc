#pragma once

// What a quit whose stop failed leaves behind: the gate open again, the runner bridge no longer
// quitting, and the main window brought forward once.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/state.hpp"

namespace quarn::test {

inline void expect_gate_rolled_back(const shell::App& app, const FakeWindow& main) {
  auto& tray = app.state<lifecycle::LocalTrayState>();
  EXPECT_FALSE(tray.quit_requested.load());
  EXPECT_FALSE(tray.exit_allowed.load());
  EXPECT_EQ(tray.stop_attempts.load(), 0u);
  EXPECT_FALSE(app.state<local_runner::LocalRunnerState>().processes->quitting.load());
  EXPECT_EQ(main.shows, 1);
  EXPECT_EQ(main.unminimizes, 1);
  EXPECT_EQ(main.focus_requests, 1);
}

}  // namespace quarn::test
