// The control channel's readers. The first byte picks one:
//   'c' the dechunker: never more bytes than it was given, and a decoded body re-chunks to
//       text it decodes to the same bytes;
//   'a' the answer parser: only a 200 answer gives a result;
//   anything else broker.json: an endpoint has a port of 1024 to 65535 and a 64-hex-digit token.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "fuzz_check.hpp"
#include "local_runner/control.hpp"

using namespace quarn::local_runner;

namespace {

std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  std::string text = body.empty() ? std::string() : std::string(size) + std::string(body) + "\r\n";
  return text + "0\r\n\r\n";
}

bool starts_with_ok(std::string_view answer) {
  return quarn::base::ascii_starts_with_ignoring_case(answer, "http/1.1 200");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'c': {
      auto body = dechunk(text);
      if (!body) return 0;
      FUZZ_CHECK(body->size() <= text.size());
      FUZZ_CHECK(dechunk(chunked(*body)) == body);
      return 0;
    }
    case 'a': {
      if (parse_answer(text)) FUZZ_CHECK(starts_with_ok(text));
      return 0;
    }
    default: {
      auto endpoint = parse_endpoint(text);
      if (!endpoint) return 0;
      FUZZ_CHECK(endpoint->port >= 1024);
      FUZZ_CHECK(endpoint->token.size() == 64);
      for (char c : endpoint->token) FUZZ_CHECK(quarn::base::is_ascii_hex(c));
      return 0;
    }
  }
}
