#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quarn::shell {

// The per-user directories of an application, named after its identifier. Nothing is created.
struct UserDirs {
  base::Result<std::filesystem::path> local_data;  // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
  base::Result<std::filesystem::path> config;      // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>
  base::Result<std::filesystem::path> cache;       // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
};

// From given values of XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and HOME (nullptr when
// unset). Relative or empty XDG values are ignored, as the base-directory rules say.
UserDirs user_dirs_from(const std::string& identifier, const char* data_home, const char* config_home,
                        const char* cache_home, const char* home);

// The same from the process environment (and the password database when HOME is unset).
// Reads the environment: call it on the main thread before other threads run.
UserDirs user_dirs(const std::string& identifier);

// The directory holding the running executable; the application's resources live there.
base::Result<std::filesystem::path> executable_dir();

}  // namespace quarn::shell
