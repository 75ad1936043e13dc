#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "local_runner/authorize.hpp"
#include "shell/app.hpp"

namespace quarn::local_runner {

inline constexpr std::string_view kProjectNotConnected = "This project is not connected on this computer";
inline constexpr std::string_view kRunnerNotIncluded = "The local runner is not included in this desktop build";
inline constexpr char kLocalExecutionDir[] = "local-execution";
inline constexpr char kRuntimeDirName[] = "local-runner";
inline constexpr char kConnectionRecord[] = "connection.json";
inline constexpr char kDisconnectedRecord[] = "disconnected.json";
inline constexpr char kPairingRecord[] = "pairing.json";
inline constexpr char kLoginRecord[] = "login.json";

// A record the runner writes, read afresh: missing, unreadable or not JSON counts as absent.
std::optional<base::Json> read_record(const std::filesystem::path& path);

// The record's member of that name; none when the record is not an object or lacks it.
const base::Json* record_member(const base::Json& record, std::string_view key);

// The connection root's name for a base URL: its origin's ASCII serialisation with every
// character other than ASCII letters, digits, "." and "-" replaced by one "_". Fails with the
// URL parser's text when the base URL does not parse.
base::Result<std::string> origin_key(std::string_view base_url);

// <local data dir>/local-execution/<origin key of base_url()>. Nothing is created or tested.
base::Result<std::filesystem::path> connection_root(const shell::App& app);

// Whether an entry of the connection root is a connection directory: a workspace-id name, a
// real directory (links not followed) holding a regular `connection.json` (links followed).
bool is_connection_directory(const std::filesystem::directory_entry& entry);

// The connection directories in listing order; empty when the root does not exist.
base::Result<std::vector<std::filesystem::path>> connection_directories(const shell::App& app);

// The first directory, in byte order of names, whose connection.json names the workspace (and,
// when given, holds a project of the environment). Nothing is not an error.
base::Result<std::optional<std::filesystem::path>> find_connection_directory(const shell::App& app,
                                                                             const WorkspaceId& workspace,
                                                                             std::optional<std::string_view> environment);

// The workspace's connection directory, found or else created (0700) under the root.
base::Result<std::filesystem::path> directory(const shell::App& app, const WorkspaceId& workspace);

// Without an environment: `directory`. With one: only a found directory, never a new one.
base::Result<std::filesystem::path> project_directory(const shell::App& app, const WorkspaceId& workspace,
                                                      std::optional<std::string_view> environment);

// <resource dir>/local-runner when it holds regular files `node` and `main.js`.
base::Result<std::filesystem::path> runtime_directory(const shell::App& app);

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t epoch_millis(const base::Clock& clock);

// Disconnected, or pairing in progress. Never fails: unreadable records count as absent.
bool connection_setup_pending(const std::filesystem::path& connection_dir, const base::Clock& clock);
inline bool connection_setup_pending(const std::filesystem::path& connection_dir) {
  return connection_setup_pending(connection_dir, base::system_clock());
}

// An interactive sign-in opened by the shell may still be running (less than 60 s old).
bool login_opening(const std::filesystem::path& connection_dir, const base::Clock& clock);
inline bool login_opening(const std::filesystem::path& connection_dir) {
  return login_opening(connection_dir, base::system_clock());
}

}  // namespace quarn::local_runner
