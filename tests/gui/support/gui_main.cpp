// The main of every GUI test program: private per-user directories, then GTK, then the tests.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: no test may touch the user's own directories.
  char root_template[] = "/tmp/quarn-gui-XXXXXX";
  const char* root = mkdtemp(root_template);
  if (!root) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string base(root);
  for (const char* dir : {"home", "data", "config", "cache"}) std::filesystem::create_directories(base + "/" + dir);
  setenv("HOME", (base + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
  // Settings and accessibility are services of the session bus, which run with the bus's own
  // home folder: keep the settings in memory, and start no accessibility bus (the toolkit loads
  // no bridge to it, and the web engine is given an address of it that leads nowhere).
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run the GUI tests under xvfb-run and dbus-run-session\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return rc;
}
