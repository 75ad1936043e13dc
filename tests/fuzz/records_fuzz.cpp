// Runner records and output read from a connection directory. The first byte picks the file
// the rest becomes: 'p' pairing.json, 'l' login.json, 'd' connection.json next to a
// disconnected.json; anything else is a failed run's standard error. Readers never throw, a
// record that is not a JSON object never counts, and a failure text is a trimmed piece of the
// runner's own text, cut to 1500 scalar values.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"

using namespace quarn;
namespace fs = std::filesystem;

namespace {

struct Dir : FuzzFolder {
  Dir() : FuzzFolder("/tmp/quarn-fuzz-records-XXXXXX") {}
  void write(const char* file, std::string_view bytes) const {
    std::ofstream out(path / file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void clear() const {
    for (const char* file : {"pairing.json", "login.json", "connection.json", "disconnected.json"}) {
      std::error_code ignored;
      fs::remove(path / file, ignored);
    }
  }
};

bool is_object_record(const fs::path& file) {
  auto record = local_runner::read_record(file);
  return record && record->is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  // Records carry times near this one.
  static const base::ManualClock clock(base::Clock::Instant{},
                                       std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  dir.clear();
  switch (data[0]) {
    case 'p':
      dir.write(local_runner::kPairingRecord, text);
      if (local_runner::connection_setup_pending(dir.path, clock)) {
        FUZZ_CHECK(is_object_record(dir.path / local_runner::kPairingRecord));
      }
      return 0;
    case 'l':
      dir.write(local_runner::kLoginRecord, text);
      if (local_runner::login_opening(dir.path, clock)) {
        FUZZ_CHECK(is_object_record(dir.path / local_runner::kLoginRecord));
      }
      return 0;
    case 'd': {
      dir.write(local_runner::kConnectionRecord, text);
      dir.write(local_runner::kDisconnectedRecord, "{}");
      // A disconnection under way is set up whatever the connection record says.
      FUZZ_CHECK(local_runner::connection_setup_pending(dir.path, clock));
      auto record = local_runner::read_record(dir.path / local_runner::kConnectionRecord);
      if (record && !record->is_object()) FUZZ_CHECK(local_runner::record_member(*record, "runnerId") == nullptr);
      return 0;
    }
    default: {
      const std::string failure = local_runner::failure_text(text);
      FUZZ_CHECK(base::is_valid_utf8(failure));
      FUZZ_CHECK(base::count_scalars(failure) <= 1500);
      FUZZ_CHECK(base::trim_white_space(failure) == failure);
      FUZZ_CHECK(base::decode_utf8_lossy(text).find(failure) != std::string::npos);
      return 0;
    }
  }
}
