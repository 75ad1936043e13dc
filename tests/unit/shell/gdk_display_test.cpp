#include "shell/gdk_display.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(StartupIdTime, IsTheNumberAfterTheLastTimeMarkAtTheEnd) {
  const struct {
    const char* id;
    std::uint32_t time;
  } cases[] = {
      {"xdg-launcher-4242-host-quarn-staging-0_TIME123456", 123456},
      {"a_TIME1_TIME77", 77},
      {"launcher_TIME4294967295", 4294967295u},
      {"launcher_TIME4294967296", 0},  // beyond an X server time
      {"launcher_TIME", 0},
      {"launcher_TIME12x", 0},
      {"launcher_TIME-5", 0},
      {"wayland-token-without-time", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::startup_id_time(c.id), c.time) << c.id;
}

}  // namespace
}  // namespace quarn
