/*
 * Checks how the home folder and the XDG base folders are chosen from environment variables, the
 * password database and built-in defaults. Each case changes the environment through a scoped
 * helper that undoes its changes, so cases do not affect one another. The expected fallback is not
 * fixed but looked up first with HOME unset, because it depends on the user running the tests.
 */
#include "base/home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quarn::base {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) environment variables and puts them back afterwards.
class Environment {
 public:
  // Undone newest first, because one variable may be set twice. If XDG_DATA_HOME went from its
  // original value to /elsewhere and then to /x/data, the undo passes through /elsewhere and ends
  // at the original.
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before apply runs, since setenv may invalidate the pointer getenv
    // returned. A variable that was unset is kept as nullopt, which is not the same as one set to
    // an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What the password database gives, found with HOME out of the way.
fs::path password_home() {
  Environment env;
  env.set("HOME", std::nullopt);
  auto home = home_dir();
  // The result is built before env is destroyed, so HOME is still unset during the lookup and
  // restored by the time the caller sees the path. A failed lookup gives an empty path, which
  // callers check for.
  return home ? *home : fs::path();
}

TEST(HomeDir, HomeWhenAbsoluteElseThePasswordEntry) {
  const fs::path entry = password_home();
  ASSERT_FALSE(entry.empty()) << "this user has no usable password entry";
  EXPECT_TRUE(entry.is_absolute());
  struct Case {
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/home/someone", "/home/someone"},
      {"relative/home", entry},
      {"", entry},
      {std::nullopt, entry},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("HOME", c.home);
    auto home = home_dir();
    ASSERT_TRUE(home) << c.home.value_or("(unset)");
    EXPECT_EQ(*home, c.expected) << c.home.value_or("(unset)");
  }
}

TEST(XdgHome, TheVariableWhenAbsoluteElseItsDefaultBelowHome) {
  struct Case {
    XdgHome kind;
    const char* variable;
    std::optional<std::string> value;
    fs::path expected;
  };
  const Case cases[] = {
      {XdgHome::data, "XDG_DATA_HOME", "/x/data", "/x/data"},
      {XdgHome::data, "XDG_DATA_HOME", std::nullopt, "/h/.local/share"},
      {XdgHome::data, "XDG_DATA_HOME", "", "/h/.local/share"},
      {XdgHome::data, "XDG_DATA_HOME", "rel/data", "/h/.local/share"},
      {XdgHome::config, "XDG_CONFIG_HOME", "/x/config", "/x/config"},
      {XdgHome::config, "XDG_CONFIG_HOME", "./config", "/h/.config"},
      {XdgHome::config, "XDG_CONFIG_HOME", std::nullopt, "/h/.config"},
      {XdgHome::cache, "XDG_CACHE_HOME", "/x/cache", "/x/cache"},
      {XdgHome::cache, "XDG_CACHE_HOME", "cache", "/h/.cache"},
      {XdgHome::cache, "XDG_CACHE_HOME", std::nullopt, "/h/.cache"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("HOME", "/h");
    // Each lookup reads its own variable alone.
    for (const char* other : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) env.set(other, "/elsewhere");
    // Has to come after the loop, which also sets this variable to /elsewhere. A lookup that read
    // the wrong variable would then return /elsewhere and fail.
    env.set(c.variable, c.value);
    auto dir = xdg_home(c.kind);
    ASSERT_TRUE(dir) << c.variable << "=" << c.value.value_or("(unset)");
    EXPECT_EQ(*dir, c.expected) << c.variable << "=" << c.value.value_or("(unset)");
  }
}

TEST(XdgHome, ARelativeHomeFallsBackToThePasswordEntry) {
  const fs::path entry = password_home();
  ASSERT_FALSE(entry.empty());
  Environment env;
  env.set("HOME", "not/absolute");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  auto dir = xdg_home(XdgHome::config);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, entry / ".config");
}

TEST(XdgHomeFrom, GivenValuesAndNoUsableHome) {
  EXPECT_EQ(xdg_home_from(XdgHome::data, "/d", nullptr).value(), fs::path("/d"));
  EXPECT_EQ(xdg_home_from(XdgHome::cache, "rel", "/h").value(), fs::path("/h/.cache"));
  // Unset, empty and relative all count as no home. This form takes its values as arguments and
  // reports kNoHome instead of turning to the password entry.
  for (const char* home : {static_cast<const char*>(nullptr), "", "rel/home"}) {
    auto dir = xdg_home_from(XdgHome::config, nullptr, home);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), kNoHome);
  }
}

}  // namespace
}  // namespace quarn::base
