#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quarn::local_runner {

// The daemon's status: over its loopback control endpoint first, else the runner's `status`
// subcommand. A failure of the endpoint is never reported; only the fallback's error is.
base::Result<base::Json> read_status(const std::filesystem::path& runtime_dir, const std::filesystem::path& connection_dir);

// One exchange with the endpoint announced in broker.json. nullopt on any failure: the reason
// is deliberately dropped so that nothing of the daemon's answer (or its token) travels on.
std::optional<base::Json> broker_status(const std::filesystem::path& connection_dir);

// Decodes a chunked body; nullopt when it is not complete and well formed.
std::optional<std::string> dechunk(std::string_view body);

}  // namespace quarn::local_runner
