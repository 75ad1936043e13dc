#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/invocation.hpp"

namespace quarn::bridge {

inline constexpr std::string_view kMalformedMessage = "malformed bridge message";
inline constexpr std::string_view kMessageTooLarge = "bridge message too large";

// Far above the largest call a page makes (a few kilobytes): parsing a keyed message of this size
// costs the UI thread milliseconds, not seconds.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

struct Message {
  std::string name;
  shell::Payload payload;
};

// "<key>[name, args]" or, for a byte body, "<key>[name, null, base64]". The key is compared
// before anything is parsed: a message without it is refused by its name alone, so a frame
// cannot make the UI thread parse what it sends.
base::Result<Message> read_message(std::string_view text, std::string_view key);

}  // namespace quarn::bridge
