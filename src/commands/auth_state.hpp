#pragma once

#include <optional>
#include <string>

#include "base/mutex.hpp"

namespace quarn::commands {

// The verifier of the sign-in in progress, if any; taken once by the hand-back link.
struct AuthState {
  base::PoisonableMutex<std::optional<std::string>> pending_verifier;
};

}  // namespace quarn::commands
