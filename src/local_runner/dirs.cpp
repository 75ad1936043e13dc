/*
 * Locates the connection directories and the bundled runtime, and reads the small JSON records
 * kept beside a connection. Connection directories lie under a root named after the origin, and
 * one belongs to a workspace because its record says so, not because of its name. Lookups list the
 * root, sort it and take the first match; when none is found, a workspace lookup creates a
 * directory, while a project lookup fails. Two further checks judge from records and their age
 * whether a setup or a login is under way. Nothing is cached, so answers follow the disk.
 */
#include "local_runner/dirs.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "origin/base_url.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;

constexpr char kNodeFile[] = "node";
constexpr char kScriptFile[] = "main.js";
constexpr std::uint64_t kPairingWindowMs = 120'000;
constexpr std::uint64_t kLoginWindowMs = 60'000;

bool is_key_char(char32_t c) {
  return base::is_ascii_alnum(c) || c == '.' || c == '-';
}

// Takes a null pointer so that the result of record_member can be passed straight in. A value of
// another JSON type does not match.
bool is_text(const base::Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// How long ago a record's time member lies; a missing or malformed time is as old as now.
std::uint64_t age_of(const base::Json* at, std::uint64_t now) {
  std::optional<std::uint64_t> then;
  if (at != nullptr && at->is_number_unsigned()) then = at->get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers as separate kinds, so a non-negative
  // signed one is accepted here as well. A negative one counts as no time.
  if (at != nullptr && at->is_number_integer() && !at->is_number_unsigned() && at->get<std::int64_t>() >= 0) {
    then = static_cast<std::uint64_t>(at->get<std::int64_t>());
  }
  // The age is then the whole time since 1970, far beyond either window, so a record without a
  // usable time does not count as recent.
  if (!then) return now;
  // A time in the future has age 0. Subtracting would wrap: 1000 minus 1500 becomes a huge
  // unsigned number.
  return *then > now ? 0 : now - *then;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  // Follows symbolic links, and a path that is missing or cannot be examined is simply not a
  // regular file; nothing is thrown.
  return fs::is_regular_file(fs::status(path, ec));
}

// The workspace must match first; only then is the environment sought among the projects. Entries
// of that list that are not objects are passed over.
bool names_workspace(const fs::path& dir, const WorkspaceId& workspace, std::optional<std::string_view> environment) {
  auto record = read_record(dir / kConnectionRecord);
  if (!record || !is_text(record_member(*record, "workspaceId"), workspace.text())) return false;
  if (!environment) return true;
  const base::Json* projects = record_member(*record, "projects");
  if (projects == nullptr || !projects->is_array()) return false;
  return std::any_of(projects->begin(), projects->end(),
                     [&](const base::Json& project) { return is_text(record_member(project, "environmentId"), *environment); });
}

}  // namespace

// An unreadable file and malformed JSON give the same nullopt, so callers cannot tell them from a
// record that does not exist.
std::optional<base::Json> read_record(const fs::path& path) {
  auto bytes = base::read_record_file(path);
  if (!bytes) return std::nullopt;
  auto value = base::parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The pointer leads into the given record and is valid only while that record lives unchanged.
// Null stands both for an absent member and for a record that is not an object.
const base::Json* record_member(const base::Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Turns an origin into a single directory name. The https origin of host a.b on port 8443 becomes
// "https___a.b_8443": the colons and slashes turn into underscores, dots and hyphens stay.
// Changing this mapping would make existing connections impossible to find.
base::Result<std::string> origin_key(std::string_view base_url) {
  auto url = base::Url::parse(base_url);
  if (!url) return base::fail(std::move(url.error()));
  std::string origin = url->origin().ascii_serialization();
  std::string key;
  std::size_t pos = 0;
  while (pos < origin.size()) {
    std::size_t start = pos;
    auto c = base::next_scalar(origin, pos);
    if (!c) {
      // Steps exactly one byte past the start of the bad sequence, so the loop makes progress
      // wherever the decoder left the position.
      pos = start + 1;
      key += '_';
      continue;
    }
    // The cast loses nothing, since accepted characters are ASCII. A character of several bytes
    // becomes one underscore.
    key += is_key_char(*c) ? static_cast<char>(*c) : '_';
  }
  return key;
}

base::Result<fs::path> connection_root(const shell::App& app) {
  auto key = origin_key(origin::base_url());
  if (!key) return base::fail(std::move(key.error()));
  auto data = app.platform().local_data_dir();
  if (!data) return base::fail(std::move(data.error()));
  return *data / kLocalExecutionDir / *key;
}

bool is_connection_directory(const fs::directory_entry& entry) {
  // Names are measured in bytes; the form admits ASCII only, so it is valid UTF-8 too.
  if (!is_workspace_id_form(entry.path().filename().native())) return false;
  std::error_code ec;
  // Looks at the entry itself, so a symbolic link to a directory is left out. The record inside
  // may be a link, as is_regular follows it.
  fs::file_status own = entry.symlink_status(ec);
  if (ec || !fs::is_directory(own)) return false;
  return is_regular(entry.path() / kConnectionRecord);
}

base::Result<std::vector<fs::path>> connection_directories(const shell::App& app) {
  auto root = connection_root(app);
  if (!root) return base::fail(std::move(root.error()));
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  // No root yet means no connections, an empty list; other failures to open it are reported.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
  if (ec) return base::fail(ec.message());
  std::vector<fs::path> dirs;
  // On an error, increment makes the iterator equal to the end, and that ends the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (is_connection_directory(*it)) dirs.push_back(it->path());
  }
  // A listing that breaks off midway keeps what it had; the rest counts as unreadable.
  return dirs;
}

// Three outcomes must be kept apart: an error when the root cannot be listed, an empty optional
// when nothing matches, and otherwise the path.
base::Result<std::optional<fs::path>> find_connection_directory(const shell::App& app, const WorkspaceId& workspace,
                                                                std::optional<std::string_view> environment) {
  auto dirs = connection_directories(app);
  if (!dirs) return base::fail(std::move(dirs.error()));
  // Component-wise byte order, so the same directory wins every time.
  std::sort(dirs->begin(), dirs->end());
  for (const fs::path& dir : *dirs) {
    if (names_workspace(dir, workspace, environment)) return std::optional<fs::path>(dir);
  }
  return std::optional<fs::path>();
}

base::Result<fs::path> directory(const shell::App& app, const WorkspaceId& workspace) {
  auto found = find_connection_directory(app, workspace, std::nullopt);
  if (!found) return base::fail(std::move(found.error()));
  if (*found) return **found;
  auto root = connection_root(app);
  if (!root) return base::fail(std::move(root.error()));
  // A new directory has no connection record, so the search above does not find it yet. Calling
  // again before one is written arrives at the same path, and create_directories accepts that it
  // exists.
  fs::path dir = *root / workspace.text();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(ec.message());
  // Creation follows the umask and may leave the directory open to others; replacing the mode
  // leaves access to the owner alone. This also resets a directory that was already there.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::fail(ec.message());
  return dir;
}

base::Result<fs::path> project_directory(const shell::App& app, const WorkspaceId& workspace,
                                         std::optional<std::string_view> environment) {
  if (!environment) return directory(app, workspace);
  auto found = find_connection_directory(app, workspace, environment);
  if (!found) return base::fail(std::move(found.error()));
  if (!*found) return base::fail(kProjectNotConnected);
  return **found;
}

base::Result<fs::path> runtime_directory(const shell::App& app) {
  auto resources = app.platform().resource_dir();
  if (!resources) return base::fail(std::move(resources.error()));
  fs::path runtime = *resources / kRuntimeDirName;
  // Both files are required, because the runner is started as this node with this script.
  if (!is_regular(runtime / kNodeFile) || !is_regular(runtime / kScriptFile)) {
    return base::fail(kRunnerNotIncluded);
  }
  return runtime;
}

std::uint64_t epoch_millis(const base::Clock& clock) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge value.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// The signs are tried in order: a disconnected record is enough by itself, and a pairing record
// with an enrollment code counts whatever its age or the code's value. Otherwise age decides:
// 119,999 ms is still pending, 120,000 is not.
bool connection_setup_pending(const fs::path& connection_dir, const base::Clock& clock) {
  if (is_regular(connection_dir / kDisconnectedRecord)) return true;
  auto pairing = read_record(connection_dir / kPairingRecord);
  if (!pairing) return false;
  if (record_member(*pairing, "enrollmentCode") != nullptr) return true;
  return age_of(record_member(*pairing, "createdAt"), epoch_millis(clock)) < kPairingWindowMs;
}

bool login_opening(const fs::path& connection_dir, const base::Clock& clock) {
  auto login = read_record(connection_dir / kLoginRecord);
  if (!login) return false;
  std::uint64_t age = age_of(record_member(*login, "at"), epoch_millis(clock));
  // A finished login is over at once, even inside its 60 seconds. Any other state, or none, is
  // judged by age alone.
  if (is_text(record_member(*login, "state"), "finished")) return false;
  return age < kLoginWindowMs;
}

}  // namespace quarn::local_runner
