/*
 * Binds the three update commands to their handlers and turns the status they return into the JSON
 * text the page receives. Each row runs its handler inline, which suits them because they only
 * lock the record and copy from it, leaving downloads and installs to background tasks. Success
 * and failure both go through answer_status.
 */
#include "updates/commands.hpp"

namespace quarn::updates {

using command_interface::command_row;
using command_interface::CommandRow;
using command_interface::GrantedBy;
using command_interface::NoArgs;
using command_interface::Runs;

namespace {

const GrantedBy kEveryWindow{"remote-staging"};

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  // The text goes through the JSON writer because an error may contain quotes or backslashes; an
  // absent one becomes a bare null.
  out += text ? base::to_json_text(base::Json(*text)) : "null";
}

void answer_status(shell::Invocation& call, const base::Result<UpdateStatus>& status) {
  if (status) {
    call.responder.ok(shell::AnswerValue::from_text(status_text(*status)));
  } else {
    call.responder.err(status.error());
  }
}

}  // namespace

// Written by hand in the same key order as to_json for UpdateStatus; a member added to one has to
// be added to the other.
std::string status_text(const UpdateStatus& status) {
  std::string out;
  // Room for the status of every phase without a version or an error: one allocation per poll.
  out.reserve(128);
  // A default status gives
  // {"phase":"idle","version":null,"downloaded":0,"total":null,"error":null}, 72 characters. The
  // longest phase name with two 20-digit counts makes 114, still within the reserve.
  out += "{\"phase\":\"";
  out += phase_name(status.phase);
  out += "\",\"version\":";
  append_optional_text(out, status.version);
  out += ",\"downloaded\":";
  out += std::to_string(status.downloaded);
  out += ",\"total\":";
  out += status.total ? std::to_string(*status.total) : "null";
  out += ",\"error\":";
  append_optional_text(out, status.error);
  out += '}';
  return out;
}

std::vector<CommandRow> command_rows() {
  using shell::App;
  using shell::Invocation;
  std::vector<CommandRow> rows;
  rows.push_back(command_row<NoArgs>("desktop_update_status", kEveryWindow, Runs::Inline, {},
                                     [](App& app, Invocation& call, NoArgs&) {
                                       answer_status(call, desktop_update_status(app.state<DesktopUpdateState>()));
                                     }));
  rows.push_back(command_row<NoArgs>("desktop_update_download", kEveryWindow, Runs::Inline, {},
                                     [](App& app, Invocation& call, NoArgs&) {
                                       answer_status(call, desktop_update_download(app));
                                     }));
  rows.push_back(command_row<NoArgs>("desktop_update_install", kEveryWindow, Runs::Inline, {},
                                     [](App& app, Invocation& call, NoArgs&) {
                                       answer_status(call, desktop_update_install(app));
                                     }));
  return rows;
}

}  // namespace quarn::updates
