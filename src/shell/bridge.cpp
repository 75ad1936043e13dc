#include "shell/bridge.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/runtime.hpp"
#include "shell/page_api.hpp"

namespace quarn::shell {
namespace {

constexpr std::string_view kMalformedMessage = "malformed bridge message";
constexpr std::string_view kWindowClosed = "the calling window is closed";
constexpr std::string_view kNoAnswerSent = "bridge: a command threw: ";

// Per web view: which window its calls belong to and the key only its top-level document knows.
struct ViewLink {
  std::shared_ptr<Bridge::State> state;
  std::weak_ptr<Window> window;
  std::string key;
};

struct Message {
  bool keyed = false;
  std::string name;
  Payload payload;
};

std::string new_view_key() {
  unsigned char bytes[kBridgeKeyLength / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Without a key no call could be told apart from a frame's: nothing safe to fall back to.
      std::perror("bridge: no random source");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "<key>[name, args]" or, for a byte body, "<key>[name, null, base64]".
base::Result<Message> read_message(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return base::fail(std::string(kMalformedMessage));
  Message message;
  message.keyed = same_key(text.substr(0, key.size()), key);
  auto body = base::Json::parse(text.substr(key.size()), nullptr, false);
  if (body.is_discarded() || !body.is_array() || body.size() < 2 || body.size() > 3 || !body[0].is_string()) {
    return base::fail(std::string(kMalformedMessage));
  }
  message.name = std::move(body[0].get_ref<std::string&>());
  if (body.size() == 2) {
    message.payload = std::move(body[1]);
    return message;
  }
  if (!body[1].is_null() || !body[2].is_string()) return base::fail(std::string(kMalformedMessage));
  const auto& encoded = body[2].get_ref<const std::string&>();
  gsize length = 0;
  guchar* raw = g_base64_decode(encoded.c_str(), &length);
  Bytes bytes;
  bytes.data.assign(reinterpret_cast<const char*>(raw), length);
  g_free(raw);
  message.payload = std::move(bytes);
  return message;
}

// One text the bundle decodes: the answer as JSON, or "e" + the error text. No JSON text
// starts with "e", so an answer needs no tag to strip on the page.
void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& answer) {
  std::string text;
  if (answer) {
    text = answer->text();
  } else {
    text.reserve(answer.error().size() + 1);
    text += 'e';
    text += answer.error();
  }
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Answer answer;
};

void free_pending(PendingAnswer* pending) {
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

// The reply object travels inside the responder, so whatever path a call takes (answered,
// refused, dropped by a body, lost to an exception) the page gets exactly one answer. From any
// other thread the answer takes the platform's queue to the UI thread, never the main context
// directly: a worker could take that context itself whenever the UI thread is not in the loop.
Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return Responder([reply, context](Answer answer) {
    if (g_main_context_is_owner(g_main_context_default())) {
      send_answer(reply, context, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      return;
    }
    std::shared_ptr<PendingAnswer> pending(new PendingAnswer{reply, context, std::move(answer)}, free_pending);
    base::Runtime::global().post_ui([pending] { send_answer(pending->reply, pending->context, pending->answer); });
  });
}

}  // namespace

struct Bridge::State {
  Router router;
  Facilities facilities;
  Decide decide;
};

namespace {

void handle(ViewLink& link, JSCValue* value, Responder responder) {
  // Anything but a string becomes text without the key and is refused below.
  std::unique_ptr<gchar, decltype(&g_free)> raw(jsc_value_to_string(value), g_free);
  auto message = read_message(raw ? std::string_view(raw.get()) : std::string_view(), link.key);
  raw.reset();
  if (!message) return responder.err(message.error());
  // A frame without the key (another origin's iframe) gets no command at all.
  if (!message->keyed) return responder.err(permissions::not_allowed_text(message->name));

  auto window = link.window.lock();
  if (!window) return responder.err(std::string(kWindowClosed));
  const Bridge::State& state = *link.state;
  auto admission = state.decide(message->name, window->label(), window->url());
  if (!admission) return responder.err(admission.error());

  std::string name = message->name;
  Invocation call{std::move(message->name), std::move(message->payload), std::move(window), std::move(responder)};
  bool known = false;
  if (std::holds_alternative<permissions::RouterTarget>(admission->target)) {
    known = state.router && state.router(call);
  } else {
    known = state.facilities && state.facilities(call, *admission);
  }
  if (!known) call.responder.err(permissions::not_found_text(name));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  Responder responder = responder_for(reply, jsc_value_get_context(value));
  try {
    handle(*static_cast<ViewLink*>(data), value, std::move(responder));
  } catch (const std::exception& e) {
    // The responder went down with the call and has answered the page already.
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kNoAnswerSent.size()), kNoAnswerSent.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%.*s?\n", static_cast<int>(kNoAnswerSent.size()), kNoAnswerSent.data());
  }
  return TRUE;
}

void free_link(gpointer data, GClosure*) { delete static_cast<ViewLink*>(data); }

void add_top_frame_script(WebKitUserContentManager* manager, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

Bridge::Bridge() : state_(std::make_shared<State>()) {
  state_->decide = [](std::string_view key, std::string_view label, std::string_view url) {
    return permissions::admit(key, label, url);
  };
}

void Bridge::set_router(Router router) { state_->router = std::move(router); }
void Bridge::set_facilities(Facilities facilities) { state_->facilities = std::move(facilities); }

void Bridge::set_decide(Decide decide) {
  if (!decide) {
    std::fprintf(stderr, "bridge: empty permission decision\n");
    std::abort();
  }
  state_->decide = std::move(decide);
}

void Bridge::attach(WebKitWebView* view, WebKitUserContentManager* manager, std::shared_ptr<Window> window) {
  (void)view;
  auto* link = new ViewLink{state_, window, new_view_key()};
  add_top_frame_script(manager, bundle_script(link->key).c_str());
  for (std::string_view script : facility_page_scripts()) add_top_frame_script(manager, std::string(script).c_str());

  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), link, free_link, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler.data(),
                                                                              nullptr)) {
    std::fprintf(stderr, "bridge: attached twice to one web view\n");
    std::abort();
  }
}

}  // namespace quarn::shell
