#pragma once

// Tokens that let a window come to the front: a launcher's or a notification service's.

#include <cstddef>
#include <string_view>

namespace quarn::base {

// Real ones are tens of bytes; anything longer than this is dropped where it comes in, so a bus
// neighbour cannot hand the UI thread megabytes to chew on.
inline constexpr std::size_t kMaxActivationToken = 4096;

inline bool plausible_activation_token(std::string_view token) { return token.size() <= kMaxActivationToken; }

}  // namespace quarn::base
