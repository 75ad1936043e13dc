#include "base/json.hpp"

#include <utility>
#include <vector>

namespace quarn::base {
namespace {

// Builds the value from the library's parser events as its own builder would, but stops the
// parse at the first array or object past the limit, before anything recursive sees it.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    // A repeated key keeps its last value.
    member_ = &(*open_.back())[std::move(name)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::string& error() { return error_; }

 private:
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    // An open container is never moved: nothing is added to its parent until it is closed.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of input and would drop what follows it.
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kJsonNulByte));
  Json value;
  DepthLimitedBuilder builder(value);
  // The library's parser itself keeps its nesting on the heap; only the builder counts.
  if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true)) return value;
  if (builder.too_deep()) return fail(std::string(kJsonTooDeep));
  return fail(std::move(builder.error()));
}

bool nests_too_deep(const Json& value) {
  // Every array or object still to look into, with its own depth.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxJsonDepth) return true;
    for (const Json& element : *container) {
      if (element.is_structured()) pending.emplace_back(&element, depth + 1);
    }
  }
  return false;
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace quarn::base
