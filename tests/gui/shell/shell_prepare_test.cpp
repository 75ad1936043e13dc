// Preparing for the first page: WebKit's network process starts before any window is built, so
// the page's first request can leave while the window is still being made.
#include <gtest/gtest.h>
#include <unistd.h>

#include "http_server.hpp"
#include "main_loop.hpp"
#include "processes.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

constexpr const char* kNetworkProcess = "WebKitNetworkPr";  // what the kernel keeps of the name

bool network_process_running() {
  for (const auto& [pid, command] : gui_test::children_of(getpid()))
    if (command == kNetworkProcess) return true;
  return false;
}

TEST(ShellPrepare, TheNetworkProcessStartsBeforeAnyWindow) {
  gui_test::HttpServer server;
  auto made = shell::GtkPlatform::create({"app.quarn.test.prepare", "<html>fallback</html>"});
  ASSERT_TRUE(made) << made.error();
  ASSERT_FALSE(network_process_running()) << "a network process ran before the platform prepared";

  (*made)->prepare_for(server.url("/desktop"));
  EXPECT_TRUE(gui_test::run_until(network_process_running, "WebKit's network process"));
  EXPECT_TRUE((*made)->windows().empty());
}

}  // namespace
}  // namespace quarn
