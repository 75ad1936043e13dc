#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/window.hpp"

namespace quarn::shell {

// A raw byte body sent by the page (an ArrayBuffer or typed array).
struct Bytes {
  std::string data;
};

using Payload = std::variant<base::Json, Bytes>;

// A JSON answer. Objects built as OrderedJson keep their member order on the way to the page
// (the update status has a fixed key order); everything else is sorted.
class AnswerValue {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, AnswerValue> && std::constructible_from<base::Json, T>)
  AnswerValue(T&& value) {  // NOLINT: implicit, so bodies answer plain values
    if constexpr (std::same_as<std::remove_cvref_t<T>, base::OrderedJson>) {
      value_ = base::OrderedJson(std::forward<T>(value));
    } else {
      value_ = base::Json(std::forward<T>(value));
    }
  }
  // An answer already written as compact JSON text; the text must be one JSON value.
  static AnswerValue from_text(std::string text) { return AnswerValue(Text{std::move(text)}); }
  // Compact JSON text, member order kept as built.
  std::string text() const& {
    if (const auto* t = std::get_if<Text>(&value_)) return t->text;
    return std::visit([](const auto& v) { return text_of(v); }, value_);
  }
  std::string text() && {
    if (auto* t = std::get_if<Text>(&value_)) return std::move(t->text);
    return std::as_const(*this).text();
  }
  // The value with sorted members.
  base::Json json() const {
    if (const auto* v = std::get_if<base::Json>(&value_)) return *v;
    if (const auto* t = std::get_if<Text>(&value_)) return base::Json::parse(t->text);
    return base::Json(std::get<base::OrderedJson>(value_));
  }
  bool operator==(const AnswerValue& other) const { return text() == other.text(); }

 private:
  struct Text {
    std::string text;
  };
  explicit AnswerValue(Text text) : value_(std::move(text)) {}
  static std::string text_of(const Text& t) { return t.text; }
  template <class V>
  static std::string text_of(const V& v) {
    return base::to_json_text(v);
  }
  std::variant<base::Json, base::OrderedJson, Text> value_;
};

// The one answer of a call: a JSON value, or an error text the page receives unchanged.
using Answer = std::expected<AnswerValue, std::string>;

// Takes exactly one answer, from any thread. A responder dropped unanswered answers an error,
// so no page ever waits forever or sees undefined as success.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept {
    if (this != &other) {
      drop();
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  void respond(Answer answer) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
  }
  void ok(AnswerValue value) { respond(std::move(value)); }
  void err(std::string text) { respond(std::unexpected(std::move(text))); }
  bool answered() const { return !deliver_; }

 private:
  void drop() {
    if (deliver_) err("the command ended without an answer");
  }
  Deliver deliver_;
};

// One page call as the bridge hands it on after the permission table admitted it.
struct Invocation {
  std::string command;  // exactly as the page sent it
  Payload payload;
  std::shared_ptr<Window> window;  // the calling window (and its web view)
  Responder responder;
};

}  // namespace quarn::shell
