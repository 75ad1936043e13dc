/*
 * Works out where an application's data, config and cache belong, by appending its identifier to
 * the XDG base directories, and where its executable lies. Each directory carries its own result,
 * so one that cannot be found leaves the others usable.
 */
#include "shell/user_dirs.hpp"

#include "base/files.hpp"
#include "base/home.hpp"

namespace quarn::shell {
namespace {

base::Result<std::filesystem::path> below(base::Result<std::filesystem::path> base_dir, const std::string& identifier) {
  if (!base_dir) return base_dir;
  // The identifier must be a relative path: an absolute one would replace the base directory.
  return *base_dir / identifier;
}

}  // namespace

UserDirs user_dirs_from(const std::string& identifier, const char* data_home, const char* config_home,
                        const char* cache_home, const char* home) {
  return UserDirs{
      below(base::xdg_home_from(base::XdgHome::data, data_home, home), identifier),
      below(base::xdg_home_from(base::XdgHome::config, config_home, home), identifier),
      below(base::xdg_home_from(base::XdgHome::cache, cache_home, home), identifier),
  };
}

UserDirs user_dirs(const std::string& identifier) {
  return UserDirs{
      below(base::xdg_home(base::XdgHome::data), identifier),
      below(base::xdg_home(base::XdgHome::config), identifier),
      below(base::xdg_home(base::XdgHome::cache), identifier),
  };
}

base::Result<std::filesystem::path> executable_dir() {
  auto exe = base::own_executable();
  if (!exe) return exe;
  return exe->parent_path();
}

}  // namespace quarn::shell
