#include "bridge/message.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>

#include "base/glib_holders.hpp"
#include "base/json.hpp"
#include "permissions/check.hpp"

namespace quarn::bridge {
namespace {

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && json_space(text[i])) ++i;
  return i;
}

// The JSON string that starts at text[start] ('"'), and the index just past it. A string of
// plain printable ASCII is taken as it stands; any other goes through the JSON reader, which
// unescapes it or refuses it. Never looks past kMaxMessageBytes.
std::optional<std::pair<std::string, std::size_t>> json_string_at(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  const std::size_t end = std::min(text.size(), kMaxMessageBytes);
  bool plain = true;
  while (i < end && text[i] != '"') {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      plain = false;
      i += 2;
      continue;
    }
    plain = plain && c >= 0x20 && c < 0x80;
    ++i;
  }
  if (i >= end) return std::nullopt;
  if (plain) return std::pair{std::string(text.substr(start + 1, i - start - 1)), i + 1};
  auto value = base::Json::parse(text.substr(start, i + 1 - start), nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  return std::pair{std::move(value.get_ref<std::string&>()), i + 1};
}

// The name of a message body "[name, ...", read without looking past the name's closing quote.
std::optional<std::pair<std::string, std::size_t>> leading_name(std::string_view body) {
  std::size_t i = skip_space(body, 0);
  if (i == body.size() || body[i] != '[') return std::nullopt;
  i = skip_space(body, i + 1);
  if (i == body.size() || body[i] != '"') return std::nullopt;
  return json_string_at(body, i);
}

// The argument object of a call without arguments, as the bundle sends it.
constexpr std::string_view kNoArguments = "{}";

}  // namespace

// "<key>[name, args]" or, for a byte body, "<key>[name, null, base64]". The key is compared
// before anything is read: a message without it is refused by its name alone, so a frame
// cannot make the UI thread parse what it sends. Of a keyed message only the arguments go
// through the JSON reader, and not even they when there are none.
base::Result<Message> read_message(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return base::fail(kMalformedMessage);
  std::string_view rest = text.substr(key.size());
  if (!same_key(text.substr(0, key.size()), key)) {
    auto name = leading_name(rest);
    if (!name) return base::fail(kMalformedMessage);
    return base::fail(permissions::not_allowed_text(name->first));
  }
  if (text.size() > kMaxMessageBytes) return base::fail(kMessageTooLarge);
  auto name = leading_name(rest);
  if (!name) return base::fail(kMalformedMessage);
  std::size_t at = skip_space(rest, name->second);
  if (at == rest.size() || rest[at] != ',') return base::fail(kMalformedMessage);
  // Everything between the name's comma and the closing bracket is one value, or null and the
  // base64 text of a byte body.
  std::size_t close = rest.size();
  while (close > at && json_space(rest[close - 1])) --close;
  if (close == at + 1 || rest[close - 1] != ']') return base::fail(kMalformedMessage);
  std::string_view args = rest.substr(at + 1, close - 1 - (at + 1));
  std::size_t first = skip_space(args, 0);
  Message message;
  message.name = std::move(name->first);
  if (args.substr(first, 4) == "null" && skip_space(args, first + 4) < args.size() &&
      args[skip_space(args, first + 4)] == ',') {
    std::size_t quote = skip_space(args, skip_space(args, first + 4) + 1);
    if (quote == args.size() || args[quote] != '"') return base::fail(kMalformedMessage);
    auto encoded = json_string_at(args, quote);
    if (!encoded || skip_space(args, encoded->second) != args.size()) return base::fail(kMalformedMessage);
    gsize length = 0;
    base::GOwned<guchar, g_free> raw(g_base64_decode(encoded->first.c_str(), &length));
    shell::Bytes bytes;
    bytes.data.assign(reinterpret_cast<const char*>(raw.get()), length);
    message.payload = std::move(bytes);
    return message;
  }
  std::size_t last = args.size();
  while (last > first && json_space(args[last - 1])) --last;
  if (args.substr(first, last - first) == kNoArguments) {
    message.payload = base::Json::object();
    return message;
  }
  auto parsed = base::parse_json(args);
  if (!parsed) return base::fail(kMalformedMessage);
  message.payload = std::move(*parsed);
  return message;
}

}  // namespace quarn::bridge
