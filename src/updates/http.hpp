#pragma once

// HTTPS GET through libcurl for the release manifest and the package.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quarn::updates {

struct HttpRequest {
  std::string url;
  // Names the request in the status failure: "`<what> failed with status: 404 Not Found`".
  std::string_view what = "Request";
  // The whole request, redirects included, from connecting to the last byte; none when zero.
  std::chrono::milliseconds timeout{0};
  // Ends a transfer that received nothing for this long; none when zero.
  std::chrono::seconds stall_after{0};
  // Bodies, announced or received, above this are refused.
  std::uint64_t max_bytes = 0;
  // A certificate file trusted besides the system's store (the test build's own CA).
  std::optional<std::string> extra_ca_file;
};

// Called for every chunk of the final response's body, in order, with its length and the
// size the response announced (its Content-Length when that is an unsigned decimal integer).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// https only, for the address and every redirect; proxies as the environment names them.
// A status outside 200-299 fails with the text above; a body longer than announced fails.
base::Result<std::vector<std::uint8_t>> http_get(const HttpRequest& request, const ChunkCallback& on_chunk = {});

// The standard reason phrase of an HTTP status code; empty for a code without one.
std::string_view reason_phrase(long code);

// The announced size when the header value is an unsigned decimal integer that fits 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace quarn::updates
