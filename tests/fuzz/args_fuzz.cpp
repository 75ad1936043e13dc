// The argument reader over arbitrary JSON (any depth) and byte payloads. Every read either
// gives a value of the kind asked for, taken unchanged from the payload, or refuses with the
// page-facing prefix; none throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "command_interface/args.hpp"
#include "fuzz_check.hpp"

using quarn::command_interface::ArgKind;
using quarn::command_interface::Need;
using quarn::base::Json;

namespace {

constexpr std::string_view kCommand = "fuzz_command";
// A kind left out of this list is never tried.
constexpr ArgKind kKinds[] = {ArgKind::Text, ArgKind::Flag, ArgKind::Indexes, ArgKind::Any};

// States the meaning of each kind separately from the reader, so that read_once compares two
// independent answers.
bool has_kind(const Json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return value.is_string();
    case ArgKind::Flag:
      return value.is_boolean();
    case ArgKind::Indexes:
      if (!value.is_array()) return false;
      for (const auto& element : value) {
        // Signed integers count too when they are not negative: [0, 7] and [] pass, while [-1] and
        // [1.5] do not.
        if (!element.is_number_unsigned() && !(element.is_number_integer() && element.get<std::int64_t>() >= 0)) {
          return false;
        }
      }
      return true;
    case ArgKind::Any:
      return true;
  }
  return false;
}

void read_once(const quarn::shell::Payload& original, std::string_view key, ArgKind kind, Need need) {
  // The reader works on a copy, which leaves the original whole for the comparisons below.
  quarn::shell::Payload payload = original;
  auto read = quarn::command_interface::read_arg(kCommand, payload, key, kind, need);
  if (!read) {
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
    FUZZ_CHECK(read.error().starts_with(prefix));
    return;
  }
  const Json* json = std::get_if<Json>(&original);
  // Any success, even one without a value, requires a JSON payload; bytes have to be refused.
  FUZZ_CHECK(json != nullptr);
  const Json* member = nullptr;
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) member = &*it;
  }
  // Success without a value is right only for an optional argument whose member is absent or null.
  if (!read->has_value()) {
    FUZZ_CHECK(need == Need::Optional);
    FUZZ_CHECK(member == nullptr || member->is_null());
    return;
  }
  FUZZ_CHECK(member != nullptr);
  FUZZ_CHECK(has_kind(**read, kind));
  FUZZ_CHECK(!quarn::base::nests_too_deep(**read));
  FUZZ_CHECK(**read == *member);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  quarn::shell::Payload payload;
  if (data[0] == 'b') {
    payload = quarn::shell::Bytes{std::string(text)};
  } else {
    // The last argument turns exceptions off: text that is not JSON comes back as a discarded
    // value, and the input is skipped.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    payload = std::move(value);
  }
  // Keys the input names, plus one it may not.
  std::string keys[] = {"a", "workspaceId", ""};
  if (const Json* json = std::get_if<Json>(&payload); json && json->is_object() && !json->empty()) {
    // Using the object's own first key makes sure that some reads find a member, whatever names
    // the input contains.
    keys[2] = json->begin().key();
  }
  // Three keys, four kinds and two needs make 24 reads for each input.
  for (const auto& key : keys) {
    for (ArgKind kind : kKinds) {
      read_once(payload, key, kind, Need::Required);
      read_once(payload, key, kind, Need::Optional);
    }
  }
  return 0;
}
