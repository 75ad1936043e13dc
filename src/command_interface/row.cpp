/*
 * Turns a list of argument specs into a CommandArgs and passes results to the call's responder. A
 * failed read has already answered the call, so the caller must then stop.
 */
#include "command_interface/row.hpp"

#include <memory>
#include <utility>

namespace quarn::command_interface {

// An index past the list throws.
base::Json CommandArgs::json(std::size_t i) {
  auto& value = values_.at(i);
  return value ? std::move(*value) : base::Json(nullptr);
}

std::optional<CommandArgs> read_args(std::span<const ArgSpec> specs, shell::Invocation& call) {
  std::vector<std::optional<base::Json>> values;
  values.reserve(specs.size());
  for (const auto& spec : specs) {
    auto read = read_arg(call.command, call.payload, spec.key, spec.kind, spec.need);
    if (!read) {
      call.responder.err(std::move(read.error()));
      return std::nullopt;
    }
    // Absent optional arguments are stored too, so that value i belongs to spec i.
    values.push_back(std::move(*read));
  }
  return CommandArgs(std::move(values));
}

void answer(shell::Invocation& call, base::Result<base::Json> result) { call.responder.respond(std::move(result)); }

void answer(shell::Invocation& call, const base::Status& status) {
  if (status) {
    call.responder.ok(nullptr);
  } else {
    call.responder.err(status.error());
  }
}

std::function<void(base::Result<base::Json>)> answer_later(shell::Invocation& call) {
  // std::function needs a copyable target, hence the shared pointer. call.responder is moved from
  // afterwards and must not be used.
  auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
  return [responder](base::Result<base::Json> result) { responder->respond(std::move(result)); };
}

}  // namespace quarn::command_interface
