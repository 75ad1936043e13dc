#pragma once

#include <cstdint>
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

// The control endpoint broker.json announces: a port of 1024 to 65535 and a 64-hex-digit token.
struct Endpoint {
  std::uint16_t port;
  std::string token;
};
std::optional<Endpoint> parse_endpoint(std::string_view record);

// The "result" member of a whole HTTP answer (head, blank line, plain or chunked body): only a
// 200 answer whose body is a JSON object counts.
std::optional<base::Json> parse_answer(std::string_view answer);

// Decodes a chunked body; nullopt when it is not complete and well formed.
std::optional<std::string> dechunk(std::string_view body);

}  // namespace quarn::local_runner
