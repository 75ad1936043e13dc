#include "bridge/message.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>

#include "base/json.hpp"
#include "permissions/check.hpp"
#include "shell/glib_holders.hpp"

namespace quarn::shell {
namespace {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name of a message body "[name, ...", read without looking past the name's closing quote.
std::optional<std::string> leading_name(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && json_space(body[i])) ++i;
  if (i == body.size() || body[i] != '[') return std::nullopt;
  ++i;
  while (i < body.size() && json_space(body[i])) ++i;
  if (i == body.size() || body[i] != '"') return std::nullopt;
  const std::size_t start = i++;
  const std::size_t end = std::min(body.size(), kMaxMessageBytes);
  while (i < end && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
  if (i >= end) return std::nullopt;
  auto name = base::Json::parse(body.substr(start, i + 1 - start), nullptr, false);
  if (name.is_discarded() || !name.is_string()) return std::nullopt;
  return std::move(name.get_ref<std::string&>());
}

}  // namespace

base::Result<Message> read_message(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return base::fail(std::string(kMalformedMessage));
  std::string_view rest = text.substr(key.size());
  if (!same_key(text.substr(0, key.size()), key)) {
    auto name = leading_name(rest);
    if (!name) return base::fail(std::string(kMalformedMessage));
    return base::fail(permissions::not_allowed_text(*name));
  }
  if (text.size() > kMaxMessageBytes) return base::fail(std::string(kMessageTooLarge));
  Message message;
  auto parsed = base::parse_json(rest);
  if (!parsed) return base::fail(std::string(kMalformedMessage));
  base::Json& body = *parsed;
  if (!body.is_array() || body.size() < 2 || body.size() > 3 || !body[0].is_string()) {
    return base::fail(std::string(kMalformedMessage));
  }
  message.name = std::move(body[0].get_ref<std::string&>());
  if (body.size() == 2) {
    message.payload = std::move(body[1]);
    return message;
  }
  if (!body[1].is_null() || !body[2].is_string()) return base::fail(std::string(kMalformedMessage));
  const auto& encoded = body[2].get_ref<const std::string&>();
  gsize length = 0;
  GOwned<guchar, g_free> raw(g_base64_decode(encoded.c_str(), &length));
  Bytes bytes;
  bytes.data.assign(reinterpret_cast<const char*>(raw.get()), length);
  message.payload = std::move(bytes);
  return message;
}

}  // namespace quarn::shell
