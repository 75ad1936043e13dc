#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "base/result.hpp"
#include "shell/window.hpp"

namespace quarn::gui_test {

// Generous: the machine is shared, and a wait that passes returns as soon as it can.
inline constexpr std::chrono::milliseconds kLimit{30000};

// Iterates the default main context until done() holds or limit passes. On failure the
// message names what was awaited and what seen() reports at that moment.
testing::AssertionResult run_until(const std::function<bool()>& done, std::string_view what,
                                   const std::function<std::string()>& seen = nullptr,
                                   std::chrono::milliseconds limit = kLimit);

// Evaluates script in window and waits for its JSON result (or error).
base::Result<std::string> eval_json(shell::Window& window, const std::string& script,
                                    std::chrono::milliseconds limit = kLimit);

// Waits until script evaluates to the JSON text want; the failure shows the last result.
testing::AssertionResult eval_until(shell::Window& window, const std::string& script, const std::string& want,
                                    std::chrono::milliseconds limit = kLimit);

// The top left pixel of a snapshot of view's visible region; none when the snapshot failed or
// did not come within the limit.
std::optional<shell::Rgba> snapshot_pixel(WebKitWebView* view, std::chrono::milliseconds limit = kLimit);

// The error text of a result, "" on success.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

}  // namespace quarn::gui_test
