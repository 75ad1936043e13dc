// The bridge's message reader. A message without the view's key is never read as a call; a
// keyed one is read only when it fits and has the call's shape, and its name and arguments are
// those of the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "bridge/message.hpp"
#include "bridge/page_api.hpp"
#include "fuzz_check.hpp"
#include "permissions/check.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string key(bridge::kBridgeKeyLength, 'k');
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool keyed = data[0] & 1;
  const std::string text = keyed ? key + std::string(rest) : std::string(rest);
  auto message = bridge::read_message(text, key);
  if (!keyed && !text.starts_with(key)) {
    FUZZ_CHECK(!message);
    FUZZ_CHECK(message.error() == bridge::kMalformedMessage || message.error().ends_with(" not allowed by ACL"));
    return 0;
  }
  if (!message) {
    FUZZ_CHECK(message.error() == bridge::kMalformedMessage || message.error() == bridge::kMessageTooLarge);
    return 0;
  }
  FUZZ_CHECK(text.size() <= bridge::kMaxMessageBytes);
  auto body = base::parse_json(std::string_view(text).substr(key.size()));
  FUZZ_CHECK(body.has_value());
  FUZZ_CHECK(body->is_array() && (body->size() == 2 || body->size() == 3));
  FUZZ_CHECK((*body)[0] == message->name);
  if (body->size() == 2) {
    FUZZ_CHECK(std::get<base::Json>(message->payload) == (*body)[1]);
  } else {
    FUZZ_CHECK(std::holds_alternative<shell::Bytes>(message->payload));
    FUZZ_CHECK(std::get<shell::Bytes>(message->payload).data.size() <= (*body)[2].get_ref<const std::string&>().size());
  }
  return 0;
}
