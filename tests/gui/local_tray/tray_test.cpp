// The tray on a real session bus: a watcher of the test's own (started before the tray) sees
// the item register, and the test reads the item and its menu and clicks entries as a tray
// host does, through the watcher's probe in a process of its own.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/state.hpp"
#include "local_tray/tray.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn::local_tray {
namespace {

using gui_test::run_until;
using nlohmann::json;

// Runs the watcher program with args while the main loop goes on; its output and status.
std::pair<int, std::string> watcher(std::vector<const char*> args) {
  args.insert(args.begin(), QUARN_TRAY_WATCHER);
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!process) return {-1, error->message};
  struct Out {
    bool done = false;
    std::string text;
  } out;
  g_subprocess_communicate_utf8_async(
      process, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Out*>(data);
        gchar* text = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &text, nullptr, nullptr);
        out->text = text ? text : "";
        g_free(text);
        out->done = true;
      },
      &out);
  EXPECT_TRUE(run_until([&] { return out.done; }, "the watcher probe"));
  int status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
  g_object_unref(process);
  return {status, out.text};
}

json item() {
  auto [status, text] = watcher({"item"});
  return status == 0 ? json::parse(text) : json();
}

std::vector<std::pair<std::string, bool>> entries(const json& item) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& entry : item["menu"]) out.emplace_back(entry["label"], entry["enabled"]);
  return out;
}

// Runs first: afterwards the process has a tray icon for good.
TEST(Tray, WithoutATrayLibrarySetupFailsAndStartsNothing) {
  auto made = shell::GtkPlatform::create({"app.quarn.desktop.staging.tray", "<p>local</p>"});
  ASSERT_TRUE(made) << made.error();
  shell::App app(*made);
  app.manage(std::make_shared<lifecycle::LocalTrayState>());
  const char* missing[] = {"libquarn-no-such-tray.so.1"};
  std::atomic<int> summaries{0};
  TrayOptions options;
  options.libraries = missing;
  options.summary = [&summaries](const shell::App&) -> base::Result<local_runner::LocalSummary> {
    ++summaries;
    return local_runner::LocalSummary{};
  };
  auto built = setup(app, options);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("libquarn-no-such-tray.so.1"), std::string::npos) << built.error();
  EXPECT_FALSE(tray_icon_exists(app));
  base::Runtime::global().drain();
  EXPECT_EQ(summaries.load(), 0) << "the status loop started";
}

TEST(Tray, RegistersWithTheWatcherAndFollowsTheSummary) {
  // The watcher owns its name before the tray is built.
  GError* error = nullptr;
  const char* serve[] = {QUARN_TRAY_WATCHER, "serve", nullptr};
  GSubprocess* host = g_subprocess_newv(serve, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  ASSERT_NE(host, nullptr) << error->message;
  // Ended on every way out of the test, or it would outlive it holding the test's output.
  std::unique_ptr<GSubprocess, void (*)(GSubprocess*)> host_guard(host, [](GSubprocess* p) {
    g_subprocess_force_exit(p);
    g_object_unref(p);
  });
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(host));
  gchar* ready = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
  ASSERT_STREQ(ready, "ready");
  g_free(ready);

  auto made = shell::GtkPlatform::create({"app.quarn.desktop.staging.tray", "<p>local</p>"});
  ASSERT_TRUE(made) << made.error();
  auto platform = *made;
  std::vector<std::uint8_t> icon(32 * 32 * 4, 0x80);
  ASSERT_TRUE(platform->set_default_icon(icon));
  shell::App app(platform);
  app.manage(std::make_shared<local_runner::LocalRunnerState>());
  app.manage(std::make_shared<lifecycle::LocalTrayState>());
  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = "about:blank";
  spec.title = "Quarn Staging";
  spec.visible = false;
  ASSERT_TRUE(platform->build_window(spec));
  auto main = platform->web_window("main");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One cycle: the pause after it never ends.
  TrayOptions options;
  options.pause = [](std::chrono::steady_clock::duration, std::function<void()>) {};
  options.summary = [released](const shell::App&) -> base::Result<local_runner::LocalSummary> {
    released.wait();
    return local_runner::LocalSummary{2, 0, 1};
  };
  ASSERT_FALSE(tray_icon_exists(app));
  ASSERT_TRUE(setup(app, options));
  EXPECT_TRUE(tray_icon_exists(app));

  // Before the first summary: the texts the tray was built with.
  json first;
  ASSERT_TRUE(run_until([&] { return !(first = item()).is_null(); }, "the item to register",
                        [&] { return first.dump(); }));
  EXPECT_EQ(first["Id"], "quarn-local");
  EXPECT_EQ(first["Status"], "Active");
  EXPECT_EQ(first["Title"], "Quarn Staging");
  EXPECT_NE(first["IconName"].get<std::string>(), "") << "the default window icon is the tray's";
  using Entries = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(entries(first), (Entries{{"Checking local execution\u2026", false},
                                     {"", true},
                                     {"Open Quarn Staging", true},
                                     {"Quit Quarn Staging", true}}));
  EXPECT_EQ(first["menu"][1]["type"], "separator");

  release.set_value();
  json now;
  ASSERT_TRUE(run_until([&] { return (now = item())["Title"] == "Quarn Staging \u00b7 Local execution connected"; },
                        "the first summary", [&] { return now.dump(); }));
  EXPECT_EQ(entries(now)[0], (std::pair<std::string, bool>{"Local execution connected", false}));

  // The status line sends nothing; the open item brings the hidden main window forward.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main->gtk_window())));
  EXPECT_EQ(watcher({"click", "Local execution connected"}).first, 0);
  EXPECT_EQ(watcher({"click", "Open Quarn Staging"}).first, 0);
  EXPECT_TRUE(run_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main->gtk_window())); },
                        "the main window to show"));
  EXPECT_FALSE(app.state<lifecycle::LocalTrayState>().quit_requested.load()) << "only the quit item quits";

  // A web process still starting when the test ends can outlive it and hold its output open.
  webkit_web_view_terminate_web_process(main->web_view());
  g_object_unref(lines);
  main->destroy();
}

}  // namespace
}  // namespace quarn::local_tray
