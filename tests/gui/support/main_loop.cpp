/*
 * Turns asynchronous window and WebKit calls into blocking ones by iterating the default GLib main
 * context. run_until is the loop beneath the rest: eval_json and snapshot_pixel start a request
 * whose callback fills a shared slot, then wait for that slot. eval_until repeats eval_json until
 * the answer matches.
 */
#include "main_loop.hpp"

#include <memory>
#include <optional>

#include <glib.h>

namespace quarn::gui_test {
namespace {

// Staying installed matters: a one-shot timer would leave later blocking iterations with nothing
// to end them, and run_until removes the source itself.
gboolean keep_waking(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

testing::AssertionResult run_until(const std::function<bool()>& done, std::string_view what,
                                   const std::function<std::string()>& seen, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the blocking iteration now and then so the deadline is noticed.
  guint waker = g_timeout_add(20, keep_waking, nullptr);
  // Checked before the first iteration, so a condition that already holds succeeds even with a
  // zero limit.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // TRUE blocks until some source is ready; the 20 ms timer bounds that wait when nothing else
    // happens.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(waker);
  if (ok) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << what;
  if (seen) failure << "; saw: " << seen();
  return failure;
}

base::Result<std::string> eval_json(shell::Window& window, const std::string& script, std::chrono::milliseconds limit) {
  // Shared ownership lets a callback that comes after the limit still write to live memory. The
  // outer optional says whether an answer came; the Result inside may itself be an error.
  auto result = std::make_shared<std::optional<base::Result<std::string>>>();
  window.eval(script, [result](base::Result<std::string> r) { *result = std::move(r); });
  if (!run_until([&] { return result->has_value(); }, "the result of: " + script, nullptr, limit))
    return base::fail("no result within the limit for: " + script);
  return std::move(**result);
}

testing::AssertionResult eval_until(shell::Window& window, const std::string& script, const std::string& want,
                                    std::chrono::milliseconds limit) {
  std::string last = "(nothing yet)";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Each try gets only the time left: with a limit of 1000 ms and 300 ms gone, it may take 700.
    auto got = eval_json(window, script, left);
    // An error is only remembered, not returned, so a script that fails at first can still succeed
    // later.
    last = got ? *got : "error: " + got.error();
    if (got && *got == want) return testing::AssertionSuccess();
    // Give the page a moment of loop time before asking again.
    auto pause_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    // Runs the loop instead of sleeping, so pending events are still dispatched during the pause.
    run_until([&] { return std::chrono::steady_clock::now() >= pause_until; }, "a short pause");
  }
  return testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << script
                                     << " to give " << want << "; last: " << last;
}

std::optional<shell::Rgba> snapshot_pixel(WebKitWebView* view, std::chrono::milliseconds limit) {
  // Shared with the callback, which may come after a wait that gave up.
  auto got = std::make_shared<std::optional<std::optional<shell::Rgba>>>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared_ptr passed as data, freeing it on both return
        // paths.
        std::unique_ptr<std::shared_ptr<std::optional<std::optional<shell::Rgba>>>> slot(
            static_cast<std::shared_ptr<std::optional<std::optional<shell::Rgba>>>*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A failed snapshot fills the outer optional with an empty inner one, which ends the wait
        // at once.
        if (!surface) {
          **slot = std::optional<shell::Rgba>();
          return;
        }
        // Cairo requires a flush before the pixel memory is read directly.
        cairo_surface_flush(surface);
        const unsigned char* pixels = cairo_image_surface_get_data(surface);
        // ARGB32 in native (little-endian) order: B, G, R, A.
        **slot = pixels ? std::optional<shell::Rgba>(shell::Rgba{pixels[2], pixels[1], pixels[0], pixels[3]})
                        : std::nullopt;
        cairo_surface_destroy(surface);
      },
      new std::shared_ptr<std::optional<std::optional<shell::Rgba>>>(got));
  if (!run_until([&] { return got->has_value(); }, "a snapshot", nullptr, limit)) return std::nullopt;
  return **got;
}

}  // namespace quarn::gui_test
