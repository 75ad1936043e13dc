/*
 * Compares a finished window spec, field by field, with the fixed values child windows share,
 * leaving label and address to the calling test.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/web_settings.hpp"
#include "shell/window.hpp"

namespace quarn::test {

// What every child window is built with, whatever its label and address.
inline void expect_child_window_spec(const shell::WindowSpec& spec) {
  EXPECT_EQ(spec.title, "Quarn Staging");
  // Both sizes are dereferenced without a check, so the spec must have them set.
  EXPECT_EQ(spec.inner_size->width, 1180);
  EXPECT_EQ(spec.inner_size->height, 780);
  EXPECT_EQ(spec.min_inner_size->width, 700);
  EXPECT_EQ(spec.min_inner_size->height, 500);
  EXPECT_TRUE(spec.visible);
  EXPECT_EQ(spec.user_agent, std::string(quarn::commands::desktop_user_agent()));
  EXPECT_EQ(spec.init_scripts, std::vector<std::string>{std::string(quarn::commands::page_bridge_script())});
  EXPECT_FALSE(spec.on_page_load);
}

}  // namespace quarn::test
