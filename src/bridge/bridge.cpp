#include "bridge/bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/fatal.hpp"
#include "base/glib_holders.hpp"
#include "base/guarded.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "bridge/message.hpp"
#include "bridge/page_api.hpp"

namespace quarn::bridge {
namespace {

constexpr std::string_view kWindowClosed = "the calling window is closed";
constexpr const char* kCommand = "bridge: a command";

// Per web view: which window its calls belong to and the key only its top-level document knows.
struct ViewLink {
  std::shared_ptr<Bridge::State> state;
  std::weak_ptr<shell::Window> window;
  std::string key;
};

std::string new_view_key() {
  std::uint8_t bytes[kBridgeKeyLength / 2];
  if (int err = base::fill_random(bytes); err != 0) {
    // Without a key no call could be told apart from a frame's: nothing safe to fall back to.
    base::fatal_error(std::string("bridge: no random source: ") + base::os_error_text(err));
  }
  return base::lower_hex(bytes);
}

// One text the bundle decodes: the answer as JSON, or "e" + the error text. No JSON text
// starts with "e", so an answer needs no tag to strip on the page.
void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, shell::Answer& answer) {
  std::string text;
  if (answer) {
    text = std::move(*answer).text();
    // A large value goes before the page's own copy of its text is made.
    answer = shell::Answer(nullptr);
  } else {
    text.reserve(answer.error().size() + 1);
    text += 'e';
    text += answer.error();
  }
  // With its length: an error text may hold a NUL.
  base::GBytesPtr bytes(g_bytes_new_static(text.data(), text.size()));
  auto value = base::GRef<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, bytes.get()));
  webkit_script_message_reply_return_value(reply, value.get());
}

using ReplyRef =
    base::Counted<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;

// The references are dropped on the UI thread, with the pending answer.
struct PendingAnswer {
  ReplyRef reply;
  base::GRef<JSCContext> context;
  shell::Answer answer;
};

// The reply object travels inside the responder, so whatever path a call takes (answered,
// refused, dropped by a body, lost to an exception) the page gets exactly one answer. From any
// other thread the answer takes the platform's queue to the UI thread, never the main context
// directly: a worker could take that context itself whenever the UI thread is not in the loop.
shell::Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  return shell::Responder([reply = ReplyRef::retain(reply),
                           context = base::GRef<JSCContext>::retain(context)](shell::Answer answer) mutable {
    if (g_main_context_is_owner(g_main_context_default())) {
      send_answer(reply.get(), context.get(), answer);
      reply.reset();
      context.reset();
      return;
    }
    auto pending = std::make_shared<PendingAnswer>(PendingAnswer{std::move(reply), std::move(context), std::move(answer)});
    base::Runtime::global().post_ui(
        [pending] { send_answer(pending->reply.get(), pending->context.get(), pending->answer); });
  });
}

}  // namespace

struct Bridge::State {
  Router router;
  Facilities facilities;
  Decide decide;
  std::vector<std::string> trusted_origins;
};

namespace {

void handle(ViewLink& link, JSCValue* value, shell::Responder responder) {
  // Anything but a string becomes text without the key and is refused below.
  base::GChars raw(jsc_value_to_string(value));
  auto message = read_message(raw ? std::string_view(raw.get()) : std::string_view(), link.key);
  raw.reset();
  // Malformed, too large, or without the key (a frame, or a document of an untrusted origin):
  // no command at all.
  if (!message) return responder.err(message.error());

  auto window = link.window.lock();
  if (!window) return responder.err(std::string(kWindowClosed));
  const Bridge::State& state = *link.state;
  auto admission = state.decide(message->name, window->label(), window->committed_url());
  if (!admission) return responder.err(admission.error());

  shell::Invocation call{std::move(message->name), std::move(message->payload), std::move(window),
                         std::move(responder)};
  bool known = false;
  if (std::holds_alternative<permissions::RouterTarget>(admission->target)) {
    known = state.router && state.router(call);
  } else {
    known = state.facilities && state.facilities(call, *admission);
  }
  // A handler that does not know the name leaves the call as it was, name included.
  if (!known) call.responder.err(permissions::not_found_text(call.command));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // A responder that goes down with a throwing call answers the page as it goes.
  base::guarded(kCommand, [&] {
    handle(*static_cast<ViewLink*>(data), value, responder_for(reply, jsc_value_get_context(value)));
  });
  return TRUE;
}

void free_link(gpointer data, GClosure*) { delete static_cast<ViewLink*>(data); }

void add_top_frame_script(WebKitUserContentManager* manager, const char* source,
                          const std::vector<std::string>& allow = {}) {
  std::vector<const char*> patterns;
  for (const auto& pattern : allow) patterns.push_back(pattern.c_str());
  patterns.push_back(nullptr);
  base::GOwned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             allow.empty() ? nullptr : patterns.data(), nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

// WebKit's URL patterns for the hosts of origins. They cannot name a port (a pattern with one
// matches nothing), so they keep the key from other hosts and the bundle itself turns away
// another port.
std::vector<std::string> host_patterns(const std::vector<std::string>& origins) {
  std::vector<std::string> patterns;
  for (const auto& origin : origins) {
    auto authority = origin.find("://");
    if (authority == std::string::npos) continue;
    std::string host = origin.substr(authority + 3);
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
    patterns.push_back(origin.substr(0, authority + 3) + host + "/*");
  }
  return patterns;
}

}  // namespace

Bridge::Bridge() : state_(std::make_shared<State>()) {
  state_->decide = [](std::string_view key, std::string_view, std::string_view) -> base::Result<permissions::Admission> {
    return base::fail(permissions::not_allowed_text(key));
  };
}

void Bridge::set_router(Router router) { state_->router = std::move(router); }
void Bridge::set_facilities(Facilities facilities) { state_->facilities = std::move(facilities); }

void Bridge::set_decide(Decide decide) {
  if (!decide) {
    base::fatal_error("bridge: empty permission decision");
  }
  state_->decide = std::move(decide);
}

void Bridge::set_trusted_origins(std::vector<std::string> origins) { state_->trusted_origins = std::move(origins); }

void Bridge::set_permissions(std::shared_ptr<const permissions::PermissionTable> table) {
  set_trusted_origins(permissions::granted_origins(*table));
  set_decide([table = std::move(table)](std::string_view key, std::string_view label, std::string_view url) {
    return permissions::admit(*table, key, label, label, url);
  });
}

void Bridge::attach(WebKitWebView* view, WebKitUserContentManager* manager, std::shared_ptr<shell::Window> window) {
  (void)view;
  const auto& origins = state_->trusted_origins;
  auto* link = new ViewLink{state_, window, new_view_key()};
  // The keyed bundle only reaches documents of trusted origins; every other document gets the
  // keyless one, whose calls are refused as not allowed.
  if (!origins.empty()) add_top_frame_script(manager, bundle_script(link->key, origins).c_str(), host_patterns(origins));
  add_top_frame_script(manager, keyless_bundle_script().c_str());
  for (std::string_view script : facility_page_scripts()) add_top_frame_script(manager, std::string(script).c_str());

  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), link, free_link, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler.data(),
                                                                              nullptr)) {
    base::fatal_error("bridge: attached twice to one web view");
  }
}

}  // namespace quarn::bridge
