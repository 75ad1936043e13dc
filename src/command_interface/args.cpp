/*
 * Reads single arguments out of a page call's payload and words the refusals the page gets to see.
 * read_arg finds the key, settles absent and null values, then checks depth and kind before it
 * moves the value out. The helpers above it build the text: describe names the value that was met,
 * invalid_type pairs it with what was wanted, and fill puts both into a pattern. An empty string
 * from kind_mismatch means the value fits.
 */
#include "command_interface/args.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace quarn::command_interface {

namespace {

// The page sees these texts unchanged.
constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: ";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
constexpr std::string_view kBytesPayload = "command {} expected a value for key {} but the IPC call used a bytes payload";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";

constexpr std::string_view kWantString = "a string";
constexpr std::string_view kWantBoolean = "a boolean";
constexpr std::string_view kWantSequence = "a sequence";
constexpr std::string_view kWantIndex = "u64";

// Puts each argument in place of the next "{}".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  // Only the pattern is scanned, so a "{}" inside an argument is copied as it stands. With
  // kMissingKey, {"open_external", "url"} gives "command open_external missing required key url".
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0 && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The replace handler keeps a string with broken UTF-8 from throwing here: the bad bytes come out
// as U+FFFD.
std::string dump(const base::Json& value) {
  return value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// How a JSON reader names the value it met.
std::string describe(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      return "integer `" + dump(value) + "`";
    case base::Json::value_t::number_float:
      return "floating point `" + dump(value) + "`";
    case base::Json::value_t::string:
      return "string " + dump(value);
    case base::Json::value_t::array:
      return "sequence";
    case base::Json::value_t::object:
      return "map";
    case base::Json::value_t::binary:
      return "byte array";
    case base::Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

// A 5 where text is wanted gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const base::Json& found, std::string_view wanted) {
  return fill(kInvalidType, {describe(found), wanted});
}

// A non-negative integer may be held as signed or unsigned, so both are accepted: 3 passes, -1
// does not, and 1.0 fails because it is a float.
bool is_index(const base::Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// The reason a present value does not have the kind, or "" when it has.
std::string kind_mismatch(const base::Json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return value.is_string() ? "" : invalid_type(value, kWantString);
    case ArgKind::Flag:
      return value.is_boolean() ? "" : invalid_type(value, kWantBoolean);
    case ArgKind::Indexes:
      if (!value.is_array()) return invalid_type(value, kWantSequence);
      // The refusal names the element, not the array: [1, -2] gives "invalid type: integer `-2`,
      // expected u64". An empty array passes.
      for (const auto& element : value) {
        if (!is_index(element)) return invalid_type(element, kWantIndex);
      }
      return "";
    case ArgKind::Any:
      return "";
  }
  return "";
}

}  // namespace

base::Result<std::optional<base::Json>> read_arg(std::string_view command, shell::Payload& payload,
                                                 std::string_view key, ArgKind kind, Need need) {
  auto refuse = [&](const std::string& reason) {
    return base::fail(fill(kInvalidArgs, {key, command}) + reason);
  };
  // A bytes payload has no keys, so even an optional argument is refused. This must come before
  // the std::get below, which throws if the payload holds bytes.
  if (std::holds_alternative<shell::Bytes>(payload)) {
    return refuse(fill(kBytesPayload, {command, key}));
  }
  auto& object = std::get<base::Json>(payload);
  base::Json* member = nullptr;
  // A payload that is not an object counts as one without the key.
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) member = &*it;
  }
  // This comes before the kind check, so null is fine for an optional argument of whatever kind. A
  // required one goes on with null: Any accepts it, Text refuses it as an invalid type.
  if (need == Need::Optional && (member == nullptr || member->is_null())) return std::optional<base::Json>{};
  if (member == nullptr) return refuse(fill(kMissingKey, {command, key}));
  // Whatever the body does with the value next (copy, compare, print) recurses once per level.
  if (base::nests_too_deep(*member)) return refuse(std::string(base::kJsonTooDeep));
  if (auto reason = kind_mismatch(*member, kind); !reason.empty()) return refuse(reason);
  return std::optional<base::Json>{std::move(*member)};
}

}  // namespace quarn::command_interface
