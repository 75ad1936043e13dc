#include "base/json.hpp"

namespace quarn::base {

Result<Json> parse_json(std::string_view text) {
  // The library reports why a text is not JSON only through its exception; it stays in here.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace quarn::base
