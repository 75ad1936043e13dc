#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quarn::base {

inline constexpr std::string_view kNoHome = "no home directory: HOME is unset and the user has no password entry";

// The per-user base folders of the XDG base-directory rules, each with its default below home.
enum class XdgHome {
  data,    // XDG_DATA_HOME, else ~/.local/share
  config,  // XDG_CONFIG_HOME, else ~/.config
  cache,   // XDG_CACHE_HOME, else ~/.cache
};

// HOME when it is an absolute path, else the user's entry in the password database when that is
// absolute; kNoHome otherwise. Reads the environment: call it before other threads change it.
Result<std::filesystem::path> home_dir();

// $XDG_<kind>_HOME when it is an absolute path (a relative or empty value is ignored, as the rules
// say), else its default below home_dir(). Nothing is created.
Result<std::filesystem::path> xdg_home(XdgHome kind);

// The same from given values (nullptr when unset): xdg for the variable and home for the home
// folder already found, which must be absolute too.
Result<std::filesystem::path> xdg_home_from(XdgHome kind, const char* xdg, const char* home);

}  // namespace quarn::base
