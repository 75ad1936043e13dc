/*
 * Starts xdg-open and reports how it ended, for callers in this namespace and for the opener
 * facility's open_url command. opener_command picks out that command, open_url checks the address
 * against the admission's scopes, and run_system_opener ties the child's exit to the page's
 * answer. start_system_opener is the common base for callers that want to handle the exit
 * themselves.
 */
#include "commands/opener.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "base/process.hpp"
#include "base/url.hpp"
#include "command_interface/row.hpp"
#include "permissions/glob.hpp"

namespace quarn::commands {

namespace {

constexpr std::string_view kOpenerProgram = "xdg-open";
constexpr std::string_view kStartFailed = "failed to start system opener: ";
constexpr std::string_view kOpenerFailed = "system opener exited with status ";
constexpr std::string_view kUrlNotAllowed = "url not allowed: ";
constexpr std::string_view kOpenerSays = "opener: ";

constexpr std::string_view kFacility = "opener";
constexpr std::string_view kOpenUrl = "open_url";
constexpr std::string_view kScopeKey = "url";

// A scope entry names its URL glob under "url"; "*" also runs across "/".
bool entry_matches(const base::Json& entry, const std::string& url) {
  if (!entry.is_object()) return false;
  auto it = entry.find(kScopeKey);
  if (it == entry.end() || !it->is_string()) return false;
  // An entry whose glob does not compile counts as no match, like one without a text "url".
  auto glob = permissions::Glob::compile(it->get<std::string>());
  return glob && glob->matches(url);
}

bool any_matches(const std::vector<base::Json>& entries, const std::string& url) {
  for (const auto& entry : entries) {
    if (entry_matches(entry, url)) return true;
  }
  return false;
}

// Deny entries win over allow entries; with no allow entry matching nothing is opened.
bool scopes_allow(const permissions::Admission& admission, const std::string& url) {
  std::vector<const permissions::Scope*> scopes = admission.command_scopes;
  if (admission.global_scope) scopes.push_back(admission.global_scope);
  bool allowed = false;
  for (const auto* scope : scopes) {
    if (any_matches(scope->deny, url)) return false;
    allowed = allowed || any_matches(scope->allow, url);
  }
  return allowed;
}

struct OpenUrlArgs {
  std::string url;
  static std::vector<command_interface::ArgField<OpenUrlArgs>> fields() { return {{"url", &OpenUrlArgs::url}}; }
};

void open_url(shell::Invocation& call, const permissions::Admission& admission) {
  auto args = command_interface::read_into<OpenUrlArgs>(call);
  // read_into has already answered the call with the reason.
  if (!args) return;
  auto url = base::Url::parse(args->url);
  if (!url) return call.responder.err(std::move(url.error()));
  auto href = url->href();
  if (!scopes_allow(admission, href)) return call.responder.err(std::string(kUrlNotAllowed) + href);
  run_system_opener(std::move(href), std::move(call.responder));
}

}  // namespace

// Returns once the child has started. On a failed start, ended is dropped without being called, so
// the caller must deal with the returned error itself.
base::Status start_system_opener(std::string argument, base::Stdio input, base::ChildEnded ended) {
  base::SpawnOptions options;
  // The address is an argument of its own, so no shell splits or expands it.
  options.argv = {std::string(kOpenerProgram), std::move(argument)};
  options.stdin_mode = input;
  options.stdout_mode = base::Stdio::Pipe;
  options.stderr_mode = base::Stdio::Pipe;
  auto child = base::start_child(options);
  // The page reads the operating system's own words, without the spawner's framing.
  if (!child) return base::fail(std::string(kStartFailed) + child.error().bare_text());
  base::watch_child(std::move(*child), std::string(kOpenerSays), std::move(ended));
  return {};
}

void run_system_opener(std::string argument, shell::Responder responder) {
  // The watch's callback must be copyable; the responder travels behind one pointer.
  auto answer = std::make_shared<shell::Responder>(std::move(responder));
  // The callback gets a copy of the pointer, which leaves answer usable below if the start fails.
  // Either that branch or the callback answers the page, not both.
  auto started = start_system_opener(std::move(argument), base::Stdio::Inherit, [answer](auto status) {
    if (!status) return answer->err(std::move(status.error()));
    if (!status->success()) return answer->err(std::string(kOpenerFailed) + status->to_string());
    answer->ok(nullptr);
  });
  if (!started) answer->err(std::move(started.error()));
}

// True means the call was this facility's and has been taken care of, even if the URL was refused.
// On false the call is untouched and another handler can have it.
bool opener_command(shell::Invocation& call, const permissions::Admission& admission) {
  const auto* target = std::get_if<permissions::FacilityTarget>(&admission.target);
  if (target == nullptr || target->facility != kFacility || target->command != kOpenUrl) return false;
  open_url(call, admission);
  return true;
}

}  // namespace quarn::commands
