// The rendering path as the platform takes it: on a machine without a GPU render node, the UI
// process makes its web context without EGL, while pages still draw and their web process
// still has WebGL. One test: EGL finds its vendors once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "http_server.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"
#include "shell/rendering_path.hpp"

namespace quarn {
namespace {

using gui_test::eval_json;
using gui_test::HttpServer;
using gui_test::run_until;

// Whether EGL loaded a vendor (libEGL_mesa, libEGL_nvidia, ...) into this process. GLX is no
// measure: the first GTK program on a display probes it, and leaves its findings to the next.
bool egl_has_a_vendor() {
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("/libEGL_") != std::string::npos;
}

TEST(ShellRendering, WithoutARenderNodeTheUiProcessHasNoGlButThePageDraws) {
  if (shell::machine_rendering_path() != shell::RenderingPath::NonComposited || !shell::default_display_is_x11())
    GTEST_SKIP() << "this machine composites, or its display is not X11";
  ASSERT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);

  HttpServer server;
  server.serve("/page", "<!doctype html><html><body style='background:#0a0'>page</body></html>");
  auto made = shell::GtkPlatform::create({"app.quarn.test.rendering", "<html>fallback</html>"});
  ASSERT_TRUE(made) << made.error();
  auto platform = *made;
  ASSERT_NE(platform->web_context(), nullptr);
  EXPECT_FALSE(egl_has_a_vendor()) << "making the web context loaded an EGL driver into the UI process";
  EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr) << "the web processes would find no EGL";

  auto built = platform->build_window({.label = "main", .url = server.url("/page")});
  ASSERT_TRUE(built) << built.error();
  auto window = platform->web_window("main");
  ASSERT_TRUE(run_until([&] { return window->url() == server.url("/page"); }, "the page's commit"));
  // The web process draws with EGL: it has WebGL, and a snapshot has the page's colour.
  EXPECT_EQ(eval_json(*window, "!!document.createElement('canvas').getContext('webgl')"), "true");
  std::optional<shell::Rgba> pixel;
  EXPECT_TRUE(run_until(
      [&] {
        pixel = gui_test::snapshot_pixel(window->web_view());
        return pixel == shell::Rgba{0, 0xaa, 0, 255};
      },
      "the page drawn in its colour",
      [&] {
        return pixel ? std::to_string(pixel->r) + "," + std::to_string(pixel->g) + "," + std::to_string(pixel->b)
                     : "no snapshot";
      }));
  EXPECT_FALSE(egl_has_a_vendor()) << "drawing the page loaded an EGL driver into the UI process";
}

}  // namespace
}  // namespace quarn
