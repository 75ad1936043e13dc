#pragma once

// Left for page_recovery.cpp alone, until it calls base::guarded itself; nothing new includes it.

#include "base/guarded.hpp"

namespace quarn::shell {

using base::guarded;

}  // namespace quarn::shell
