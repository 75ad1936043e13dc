/*
 * Turns connection directory paths into map keys and maintains the background-activity set, where
 * the mere presence of a key is the information.
 */
#include "local_runner/state.hpp"

#include "base/utf8.hpp"

namespace quarn::local_runner {

base::Result<std::string> directory_key(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  if (!base::is_valid_utf8(text)) return base::fail(kInvalidConnectionDirectory);
  return text;
}

base::Status RunnerProcesses::set_available(const std::filesystem::path& dir, bool available) {
  auto key = directory_key(dir);
  if (!key) return base::fail(std::move(key.error()));
  auto set = background_dirs.lock();
  if (set.poisoned()) return base::fail(kBackgroundUnavailable);
  // Repeating a call is harmless: adding a present key or erasing an absent one changes nothing
  // and succeeds.
  if (available) {
    set->try_emplace(std::move(*key));
  } else {
    set->erase(*key);
  }
  return {};
}

}  // namespace quarn::local_runner
