/*
 * Finds the user's home folder and the XDG base folders. The candidates are tried in order and the
 * first absolute path wins: the XDG variable, HOME, then the password entry. xdg_home reads the
 * environment, while xdg_home_from works from its arguments alone.
 */
#include "base/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quarn::base {
namespace {

// Accepts null, so a getenv result can go straight in; an empty value fails at its terminator.
bool absolute(const char* value) { return value && value[0] == '/'; }

struct XdgRule {
  const char* variable;
  const char* default_below_home;
};

XdgRule rule_of(XdgHome kind) {
  switch (kind) {
    case XdgHome::data: return {"XDG_DATA_HOME", ".local/share"};
    case XdgHome::config: return {"XDG_CONFIG_HOME", ".config"};
    case XdgHome::cache: return {"XDG_CACHE_HOME", ".cache"};
  }
  return {"", ""};
}

// getpwuid_r, since getpwuid's static entry is shared with every other thread.
std::optional<std::string> password_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest; 4096 is then a first size that the loop can
  // double.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Once the buffer has reached 1 MiB, it counts as no
    // entry.
    if (err == ERANGE && buffer.size() < 1024 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || !found || !found->pw_dir) return std::nullopt;
    // pw_dir points into buffer, so the text is copied before buffer is freed.
    return std::string(found->pw_dir);
  }
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); absolute(home)) return std::filesystem::path(home);
  if (auto entry = password_home(); entry && absolute(entry->c_str())) return std::filesystem::path(*entry);
  return fail(kNoHome);
}

Result<std::filesystem::path> xdg_home(XdgHome kind) {
  const char* xdg = std::getenv(rule_of(kind).variable);
  // The home is looked up only when it is needed.
  if (absolute(xdg)) return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return home;
  return xdg_home_from(kind, nullptr, home->c_str());
}

Result<std::filesystem::path> xdg_home_from(XdgHome kind, const char* xdg, const char* home) {
  if (absolute(xdg)) return std::filesystem::path(xdg);
  if (absolute(home)) return std::filesystem::path(home) / rule_of(kind).default_below_home;
  return fail(kNoHome);
}

}  // namespace quarn::base
