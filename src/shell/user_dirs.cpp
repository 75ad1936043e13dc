#include "shell/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quarn::shell {
namespace {

constexpr const char* kNoHome = "no home directory: HOME is unset and the user has no password entry";

base::Result<std::filesystem::path> one_dir(const std::string& identifier, const char* xdg, const char* home,
                                            const char* fallback) {
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  if (home && home[0] == '/') return std::filesystem::path(home) / fallback / identifier;
  return base::fail(kNoHome);
}

}  // namespace

UserDirs user_dirs_from(const std::string& identifier, const char* data_home, const char* config_home,
                        const char* cache_home, const char* home) {
  return UserDirs{
      one_dir(identifier, data_home, home, ".local/share"),
      one_dir(identifier, config_home, home, ".config"),
      one_dir(identifier, cache_home, home, ".cache"),
  };
}

UserDirs user_dirs(const std::string& identifier) {
  std::string home;
  if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
    home = value;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  return user_dirs_from(identifier, std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CONFIG_HOME"),
                        std::getenv("XDG_CACHE_HOME"), home.empty() ? nullptr : home.c_str());
}

base::Result<std::filesystem::path> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return base::fail("cannot find the executable: " + error.message());
  return exe.parent_path();
}

}  // namespace quarn::shell
