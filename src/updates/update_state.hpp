#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"

namespace quarn::updates {

enum class Phase { Idle, Available, Downloading, Ready, Installing };

inline std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Available: return "available";
    case Phase::Downloading: return "downloading";
    case Phase::Ready: return "ready";
    case Phase::Installing: return "installing";
  }
  return "idle";
}

// What the page polls.
struct UpdateStatus {
  Phase phase = Phase::Idle;
  std::optional<std::string> version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
};

// Keys in the order the page reads them.
inline base::OrderedJson to_json(const UpdateStatus& status) {
  base::OrderedJson out = base::OrderedJson::object();
  out["phase"] = phase_name(status.phase);
  out["version"] = status.version ? base::OrderedJson(*status.version) : base::OrderedJson(nullptr);
  out["downloaded"] = status.downloaded;
  out["total"] = status.total ? base::OrderedJson(*status.total) : base::OrderedJson(nullptr);
  out["error"] = status.error ? base::OrderedJson(*status.error) : base::OrderedJson(nullptr);
  return out;
}

// The update found by the last successful check: the release manifest's entry for this platform.
struct FoundUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package, https
  std::string signature;  // the text of its minisign signature file
};

struct PendingUpdate {
  UpdateStatus update_status;
  std::optional<FoundUpdate> found_update;
  std::optional<std::vector<std::uint8_t>> package_bytes;
};

struct DesktopUpdateState {
  base::PoisonableMutex<PendingUpdate> pending_update;
};

// A poisoned update record is a programming error, never reported to the page.
[[noreturn]] inline void update_state_poisoned() {
  base::fatal_error("update state lock poisoned");
}

inline UpdateStatus desktop_update_status(DesktopUpdateState& state) {
  auto pending = state.pending_update.lock();
  if (pending.poisoned()) update_state_poisoned();
  return pending->update_status;
}

}  // namespace quarn::updates
