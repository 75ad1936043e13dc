#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "command_interface/args.hpp"
#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace quarn::command_interface {

// One page argument of a command, in the order the command reads them: the first that fails
// to read is the call's answer.
struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  Need need = Need::Required;
};

// A call's arguments once read, in the order of the row's list; each is taken once.
class CommandArgs {
 public:
  explicit CommandArgs(std::vector<std::optional<base::Json>> values) : values_(std::move(values)) {}

  // The value as read: null for an optional argument not given.
  base::Json json(std::size_t i);
  // The value as read, moved out: nullopt for an optional argument not given.
  std::optional<base::Json> take(std::size_t i) { return std::exchange(values_.at(i), std::nullopt); }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::optional<base::Json>> values_;
};

// Where a command runs: on the UI thread before dispatch returns, as a task on the runtime's
// workers, or whole on one of its blocking lanes.
enum class Runs { Inline, Worker, Lane };

// The permission a command needs: the capabilities of the security settings whose permission
// lists hold its allow- permission, in their order there. Empty for a command no page may call.
using GrantedBy = std::vector<std::string_view>;

// One page command. Its body answers the call, at once or later.
struct CommandRow {
  using Body = std::function<void(shell::App& app, shell::Invocation& call, CommandArgs& args)>;
  std::string_view name;
  GrantedBy granted_by;
  Runs runs = Runs::Inline;
  // For Runs::Lane: a page call's lane, never General, which is the shell's own.
  base::Runtime::Lane lane = base::Runtime::Lane::Calls;
  std::vector<ArgSpec> args;
  Body body;
};

namespace detail {

template <class T>
struct KindOf;
template <>
struct KindOf<std::string> : std::integral_constant<ArgKind, ArgKind::Text> {};
template <>
struct KindOf<bool> : std::integral_constant<ArgKind, ArgKind::Flag> {};
template <>
struct KindOf<std::vector<std::uint64_t>> : std::integral_constant<ArgKind, ArgKind::Indexes> {};
template <>
struct KindOf<base::Json> : std::integral_constant<ArgKind, ArgKind::Any> {};

template <class T>
struct Member {
  using Value = T;
  static constexpr Need need = Need::Required;
};
template <class T>
struct Member<std::optional<T>> {
  using Value = T;
  static constexpr Need need = Need::Optional;
};

}  // namespace detail

// One page argument of a command and the member of its argument struct it is read into. The
// member's type gives the kind (std::string text, bool flag, std::vector<std::uint64_t>
// indexes, base::Json any); inside std::optional the argument is optional.
template <class Args>
struct ArgField {
  template <class T, class Owner>
    requires std::derived_from<Args, Owner>
  ArgField(std::string_view key, T Owner::*member)
      : spec{key, detail::KindOf<typename detail::Member<T>::Value>::value, detail::Member<T>::need},
        store([member](Args& args, std::optional<base::Json> value) {
          if (value) args.*member = base::take_json<typename detail::Member<T>::Value>(*value);
        }) {}

  ArgSpec spec;
  std::function<void(Args&, std::optional<base::Json>)> store;
};

// The argument struct of a command that reads none.
struct NoArgs {
  static std::vector<ArgField<NoArgs>> fields() { return {}; }
};

// Reads the arguments specs lists from the call's payload, in that order, or answers the call
// with the first failure.
std::optional<CommandArgs> read_args(std::span<const ArgSpec> specs, shell::Invocation& call);
// The same for the row's arguments.
inline std::optional<CommandArgs> read_args(const CommandRow& row, shell::Invocation& call) {
  return read_args(row.args, call);
}

namespace detail {

template <class Args>
std::vector<ArgSpec> specs_of(const std::vector<ArgField<Args>>& fields) {
  std::vector<ArgSpec> specs;
  for (const auto& field : fields) specs.push_back(field.spec);
  return specs;
}

template <class Args>
Args stored(const std::vector<ArgField<Args>>& fields, CommandArgs& values) {
  Args args{};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].store(args, values.take(i));
  return args;
}

}  // namespace detail

// Reads an Args from the call's payload in the order Args::fields() lists them, or answers the
// call with the first failure.
template <class Args>
std::optional<Args> read_into(shell::Invocation& call) {
  auto fields = Args::fields();
  auto values = read_args(detail::specs_of(fields), call);
  if (!values) return std::nullopt;
  return detail::stored(fields, *values);
}

// The row of a command whose page arguments are read into an Args, in the order Args::fields()
// lists them, before `body` runs with it.
template <class Args, class Fn>
  requires std::invocable<const Fn&, shell::App&, shell::Invocation&, Args&>
CommandRow command_row(std::string_view name, GrantedBy granted_by, Runs runs, base::Runtime::Lane lane, Fn body) {
  auto fields = Args::fields();
  auto specs = detail::specs_of(fields);
  return {name, std::move(granted_by), runs, lane, std::move(specs),
          [fields = std::move(fields), body = std::move(body)](shell::App& app, shell::Invocation& call,
                                                                CommandArgs& values) {
            Args args = detail::stored(fields, values);
            body(app, call, args);
          }};
}

void answer(shell::Invocation& call, base::Result<base::Json> result);
void answer(shell::Invocation& call, const base::Status& status);

// The call's answer for a body that gives it later, maybe from job to job: shared, and answers
// the page even when every copy is dropped unanswered.
std::function<void(base::Result<base::Json>)> answer_later(shell::Invocation& call);

}  // namespace quarn::command_interface
