/*
 * Sends desktop notifications over a private D-Bus connection and reports what becomes of them.
 * show checks the text and posts the Notify call to a dispatcher thread; its reply yields a Shown,
 * which the caller passes to watch to register callbacks. Signals from the service are then
 * matched to that wait by sender and id, or queued when they come first. A wait also ends with an
 * error when the service leaves the bus, the connection closes or the client stops.
 */
#include "notifications/client.hpp"

#include <gio/gio.h>

#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/activation_token.hpp"
#include "base/bus.hpp"
#include "base/glib_holders.hpp"
#include "base/guarded.hpp"
#include "base/main_context_thread.hpp"

namespace quarn::notifications {

namespace {

using base::GErrorPtr;
using base::GRef;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

constexpr std::string_view kServiceLeft = "the notification service left the bus";
constexpr std::string_view kConnectionClosed = "the session bus connection closed";
constexpr std::string_view kClientStopped = "the notification client stopped";
constexpr std::string_view kBadReply = "the notification service answered Notify with ";
constexpr std::string_view kNoSender = "the answer to Notify names no sender";
constexpr std::string_view kNotUtf8 = "notification text is not valid UTF-8 or holds a NUL character";

// Signals that reach us before their wait is registered (the answer to Notify and the first
// signals can race to the dispatcher); older ones are dropped.
constexpr std::size_t kEarlySignals = 64;
// Our action keys are short words; a longer one is no answer to a notification of ours.
constexpr std::size_t kMaxActionKey = 256;

// Without the D-Bus error name a peer's error carries.
std::string dbus_error_text(base::GErrorPtr error) {
  // Only a remote error carries the prefix: "GDBus.Error:some.Name: text" becomes "text".
  if (error && g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
  return base::error_text(std::move(error), "unknown D-Bus error");
}

}  // namespace

// The connection, the waits and the queues are used on the dispatcher thread alone and so need no
// lock. Calls from other threads reach them through post or run; count is the one value read
// directly from outside.
struct NotificationClient::Impl : std::enable_shared_from_this<NotificationClient::Impl> {
  using Key = std::pair<std::string, std::uint32_t>;
  struct Wait {
    OnAction on_action;
    OnEnd on_end;
  };
  struct Early {
    Key key;
    std::optional<std::string> action;  // none: closed
  };
  struct Token {
    Key key;
    std::string token;
  };
  // One subscription serves all waits on a sender. Three waits on the same unique name give waits
  // 3 and a single subscription, which goes when the last of them ends.
  struct SenderWatch {
    guint subscription = 0;
    std::size_t waits = 0;
  };

  std::string address;
  std::optional<std::chrono::milliseconds> notify_timeout;
  base::MainContextThread dispatcher;

  // The dispatcher thread's alone.
  GRef<GDBusConnection> connection;
  // Numbers the connections. A Shown carries the number its Notify was sent under, because an id
  // and a unique name mean nothing on another connection: a Shown from connection 1 is refused
  // once connection 2 is in use.
  std::uint64_t generation = 0;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint token_subscription = 0;
  gulong closed_handler = 0;
  std::map<Key, Wait> waits;
  std::deque<Early> early;
  // Sent just before ActionInvoked; kept until that comes, the oldest dropped like early signals.
  std::deque<Token> tokens;
  std::map<std::string, SenderWatch> senders;
  // The unique name that answered the latest Notify: only its signals count, so no other
  // connection can fill the queues above or push a real token out of them.
  std::string service_owner;

  // Guards count, a copy of waits.size() that waiting() can read without going through the
  // dispatcher.
  mutable std::mutex count_mutex;
  std::size_t count = 0;

  void start() { dispatcher.start(); }

  // The waits end and the connection closes while the dispatcher still runs, since run needs it to
  // carry out the job. The call returns only after the end callbacks have run.
  void stop() {
    run([this] {
      end_all(std::string(kClientStopped));
      drop_connection();
    });
    dispatcher.stop();
  }

  // Queues job on the dispatcher thread (runs it at once when called there).
  void post(std::function<void()> job) { dispatcher.post(std::move(job)); }

  // Runs f on the dispatcher thread and waits for its result.
  template <class F>
  auto run(F f) -> decltype(f()) {
    // Held by a shared pointer because std::function needs a copyable target and a packaged_task
    // can only be moved. On the dispatcher thread post runs the task at once, so get does not wait
    // for its own thread.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  void update_count() {
    std::lock_guard<std::mutex> hold(count_mutex);
    count = waits.size();
  }

  // Removes and returns the oldest token for key, or an empty string when none came.
  std::string take_token(const Key& key) {
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
      if (it->key != key) continue;
      std::string token = std::move(it->token);
      tokens.erase(it);
      return token;
    }
    return {};
  }

  // Takes the wait by value, already out of the map, so the callbacks may change the client's
  // state freely. on_action runs only for an action and on_end follows it; a plain closing brings
  // on_end alone.
  static void deliver(Wait wait, std::optional<std::string> action, std::string token, base::Status outcome) {
    base::guarded("notifications: an action callback", [&] {
      if (action && wait.on_action) wait.on_action(*action, token);
    });
    base::guarded("notifications: an end callback", [&] {
      if (wait.on_end) wait.on_end(std::move(outcome));
    });
  }

  // Connects and subscribes before anything is sent, so no signal of a later Notify is missed.
  base::Result<std::pair<GRef<GDBusConnection>, std::uint64_t>> ensure_connection() {
    if (connection && !g_dbus_connection_is_closed(connection.get())) return std::pair{connection, generation};
    // Clears what a closed connection left behind: its subscriptions, its queued signals and the
    // service's name.
    drop_connection();
    auto made = base::connect_private_bus(address);
    if (!made) return base::fail(dbus_error_text(std::move(made.error())));
    connection = std::move(*made);
    // Raised only after a successful connect, so a failed attempt leaves the number as it was.
    ++generation;
    // The match is on the well-known name, but the handler is given the sender's unique name. That
    // is why on_signal compares with service_owner and not with kService.
    action_subscription = g_dbus_connection_signal_subscribe(connection.get(), kService, kInterface, "ActionInvoked",
                                                             kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &Impl::on_signal, this, nullptr);
    closed_subscription = g_dbus_connection_signal_subscribe(connection.get(), kService, kInterface,
                                                             "NotificationClosed", kPath, nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
    token_subscription = g_dbus_connection_signal_subscribe(connection.get(), kService, kInterface, "ActivationToken",
                                                            kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &Impl::on_signal, this, nullptr);
    closed_handler = g_signal_connect(connection.get(), "closed", G_CALLBACK(&Impl::on_closed), this);
    return std::pair{connection, generation};
  }

  // Does nothing without a connection. It leaves the waits alone: stop and on_closed call end_all
  // first, so that their callers hear the reason.
  void drop_connection() {
    if (!connection) return;
    GDBusConnection* c = connection.get();
    for (auto& [_, watch] : senders) g_dbus_connection_signal_unsubscribe(c, watch.subscription);
    senders.clear();
    g_dbus_connection_signal_unsubscribe(c, action_subscription);
    g_dbus_connection_signal_unsubscribe(c, closed_subscription);
    g_dbus_connection_signal_unsubscribe(c, token_subscription);
    // Disconnected before the close below, so closing the connection ourselves does not lead into
    // on_closed.
    g_signal_handler_disconnect(c, closed_handler);
    action_subscription = closed_subscription = token_subscription = 0;
    closed_handler = 0;
    early.clear();
    tokens.clear();
    service_owner.clear();
    if (!g_dbus_connection_is_closed(c)) g_dbus_connection_close_sync(c, nullptr, nullptr);
    connection.reset();
  }

  // Carries a call's context to on_notify_reply, which owns and frees it. The generation is the
  // one at sending time, so a late reply is not credited to a newer connection.
  struct Sending {
    Impl* client;
    std::uint64_t generation;
    OnShown done;
  };

  // The answer comes back on the dispatcher's context, which the call was made on.
  void send_notify(const GRef<GDBusConnection>& on, std::uint64_t of, const Notification& n, OnShown done) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Keys and labels alternate in one flat array: the actions {"open", "Open"} and {"later",
    // "Later"} become "open", "Open", "later", "Later".
    for (const auto& [key, label] : n.actions) {
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto message = GRef<GDBusMessage>::adopt(g_dbus_message_new_method_call(kService, kPath, kInterface, "Notify"));
    // The zero asks for a new notification instead of replacing one, and the final -1 leaves the
    // expiry time to the service. g_variant_new consumes both builders, so neither is cleared
    // here.
    g_dbus_message_set_body(message.get(),
                            g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), guint32{0}, n.icon.c_str(),
                                          n.summary.c_str(), n.body.c_str(), &actions, &hints, gint32{-1}));
    // Sent as a whole message because the reply's sender is needed too, and g_dbus_connection_call
    // would hand back only the body.
    g_dbus_connection_send_message_with_reply(on.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              // -1: the default reply timeout of GDBus (25 s).
                                              notify_timeout ? static_cast<gint>(notify_timeout->count()) : -1,
                                              nullptr, nullptr,
                                              &Impl::on_notify_reply, new Sending{this, of, std::move(done)});
  }

  // Takes ownership of failed. A null reply means the call itself failed, for example by timing
  // out; an error sent by the service arrives as a reply and is recognised below.
  static base::Result<Shown> read_notify_reply(GDBusMessage* reply, GError* failed) {
    GErrorPtr error(failed);
    if (!reply) return base::fail(dbus_error_text(std::move(error)));
    GError* raw = nullptr;
    if (g_dbus_message_to_gerror(reply, &raw)) {
      error.reset(raw);
      return base::fail(dbus_error_text(std::move(error)));
    }
    GVariant* body = g_dbus_message_get_body(reply);
    // The type is checked first because g_variant_get needs a matching format, and the peer
    // decides what it sends.
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      return base::fail(std::string(kBadReply) + (body ? g_variant_get_type_string(body) : "nothing"));
    }
    const char* sender = g_dbus_message_get_sender(reply);
    if (!sender) return base::fail(kNoSender);
    Shown shown;
    shown.sender = sender;
    g_variant_get(body, "(u)", &shown.id);
    return shown;
  }

  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    base::guarded("notifications: the reply to a notification", [&] {
      std::unique_ptr<Sending> sending(static_cast<Sending*>(data));
      GError* raw = nullptr;
      auto reply = GRef<GDBusMessage>::adopt(
          g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &raw));
      auto shown = read_notify_reply(reply.get(), raw);
      if (shown) {
        shown->connection = sending->generation;
        Impl* self = sending->client;
        // A reply from a connection that has been replaced must not set the owner, or the signals
        // of the current service would be turned away.
        if (self->connection.get() == G_DBUS_CONNECTION(source)) self->service_owner = shown->sender;
      }
      sending->done(std::move(shown));
    });
  }

  void end_all(const std::string& why) {
    // The map is emptied before any callback runs. A callback that calls watch does so on this
    // thread, where post runs at once, and would otherwise change the map during the loop.
    auto ending = std::exchange(waits, {});
    for (auto& [_, wait] : ending) deliver(std::move(wait), std::nullopt, {}, base::fail(why));
    update_count();
  }

  void release_sender(const std::string& sender) {
    auto it = senders.find(sender);
    // With two waits on a sender, the first release lowers the count to 1 and returns; the second
    // reaches 0 and unsubscribes.
    if (it == senders.end() || --it->second.waits > 0) return;
    if (connection) g_dbus_connection_signal_unsubscribe(connection.get(), it->second.subscription);
    senders.erase(it);
  }

  // Subscribes to the sender leaving before asking whether it is still there, so it cannot slip
  // away between the two.
  void watch_sender(const std::string& sender) {
    auto& watch = senders[sender];
    // A new entry starts at 0, so only the first wait on a sender subscribes and asks; later ones
    // just raise the count.
    if (watch.waits++ > 0) return;
    watch.subscription = g_dbus_connection_signal_subscribe(connection.get(), kBus, kBus, "NameOwnerChanged", kBusPath,
                                                            sender.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &Impl::on_owner_changed, this, nullptr);
    // The answer may come after the client is gone, hence the weak pointer. on_owner_reply frees
    // the pair.
    auto* query = new std::pair<std::weak_ptr<Impl>, std::string>(weak_from_this(), sender);
    g_dbus_connection_call(connection.get(), kBus, kBusPath, kBus, "GetNameOwner", g_variant_new("(s)", sender.c_str()),
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Impl::on_owner_reply, query);
  }

  void add_wait(const Shown& shown, Wait wait) {
    if (!connection || shown.connection != generation) {
      deliver(std::move(wait), std::nullopt, {}, base::fail(kConnectionClosed));
      return;
    }
    Key key{shown.sender, shown.id};
    // Searched from the oldest, so an action is found before the closing that followed it. A wait
    // answered here never enters waits and needs no watch on its sender.
    for (auto it = early.begin(); it != early.end(); ++it) {
      if (it->key != key) continue;
      auto action = std::move(it->action);
      early.erase(it);
      deliver(std::move(wait), std::move(action), take_token(key), {});
      return;
    }
    if (!waits.emplace(key, std::move(wait)).second) return;  // the service reused a live id
    update_count();
    watch_sender(shown.sender);
  }

  // Ends the wait on its first signal, be it an action or a closing. A signal without a wait is
  // queued for add_wait; the 65th pushes out the oldest.
  void finish(const Key& key, std::optional<std::string> action) {
    auto it = waits.find(key);
    if (it == waits.end()) {
      early.push_back({key, std::move(action)});
      if (early.size() > kEarlySignals) early.pop_front();
      return;
    }
    // Moved out and erased before the callbacks run, because they may add waits or end others.
    Wait wait = std::move(it->second);
    waits.erase(it);
    release_sender(key.first);
    deliver(std::move(wait), std::move(action), take_token(key), {});
    update_count();
  }

  // Ends the waits on one sender and leaves those on others. Both the owner signal and the owner
  // query can report the same departure; the second call then finds neither waits nor a watch and
  // changes nothing.
  void service_left(const std::string& sender) {
    std::vector<Wait> ending;
    for (auto it = waits.begin(); it != waits.end();) {
      if (it->first.first == sender) {
        ending.push_back(std::move(it->second));
        it = waits.erase(it);
      } else {
        ++it;
      }
    }
    // The whole watch goes whatever its count, since no wait on this sender is left.
    if (auto it = senders.find(sender); it != senders.end()) {
      if (connection) g_dbus_connection_signal_unsubscribe(connection.get(), it->second.subscription);
      senders.erase(it);
    }
    for (auto& wait : ending) deliver(std::move(wait), std::nullopt, {}, base::fail(kServiceLeft));
    update_count();
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                        GVariant* parameters, gpointer data) {
    base::guarded("notifications: the service's signal handler", [&] {
      auto* self = static_cast<Impl*>(data);
      // Until a Notify reply has named the service, service_owner is empty and no signal passes.
      if (!sender || self->service_owner != sender) return;
      guint32 id = 0;
      if (g_strcmp0(name, "ActivationToken") == 0) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        g_variant_get_child(parameters, 0, "u", &id);
        base::GVariantPtr text(g_variant_get_child_value(parameters, 1));
        gsize length = 0;
        const gchar* token = g_variant_get_string(text.get(), &length);
        if (length > base::kMaxActivationToken) return;
        // Only stored here. finish or add_wait takes it when the action with the same sender and
        // id is delivered.
        self->tokens.push_back({{sender, id}, std::string(token, length)});
        if (self->tokens.size() > kEarlySignals) self->tokens.pop_front();
      } else if (g_strcmp0(name, "ActionInvoked") == 0) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        g_variant_get_child(parameters, 0, "u", &id);
        base::GVariantPtr text(g_variant_get_child_value(parameters, 1));
        gsize length = 0;
        const gchar* key = g_variant_get_string(text.get(), &length);
        if (length > kMaxActionKey) return;
        self->finish({sender, id}, std::string(key, length));
      } else {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // The reason is not passed on: whether the notification expired or was dismissed, the wait
        // ends without an error and without an action.
        self->finish({sender, id}, std::nullopt);
      }
    });
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    base::guarded("notifications: the name-owner handler", [&] {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
      const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
      // An empty new owner means the name has left the bus. The subscription filters on the
      // watched unique name, so name is the sender the waits are keyed by.
      if (new_owner[0] == '\0') static_cast<Impl*>(data)->service_left(name);
    });
  }

  static void on_owner_reply(GObject* source, GAsyncResult* result, gpointer data) {
    base::guarded("notifications: the name-owner reply", [&] {
      std::unique_ptr<std::pair<std::weak_ptr<Impl>, std::string>> query(
          static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data));
      GError* raw = nullptr;
      base::GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
      GErrorPtr error(raw);
      auto self = query->first.lock();
      // Any reply means the sender is still there and its watch will report a later departure. A
      // failed call counts as a departure, but only on the connection in use, since the waits
      // belong to that one.
      if (!self || reply || self->connection.get() != G_DBUS_CONNECTION(source)) return;
      self->service_left(query->second);
    });
  }

  static void on_closed(GDBusConnection* closed, gboolean, GError*, gpointer data) {
    base::guarded("notifications: the connection-closed handler", [&] {
      auto* self = static_cast<Impl*>(data);
      if (self->connection.get() != closed) return;
      // The waits hear the reason before the connection is dropped. Nothing reconnects here; the
      // next show does so through ensure_connection.
      self->end_all(std::string(kConnectionClosed));
      self->drop_connection();
    });
  }
};

NotificationClient& NotificationClient::session() {
  static auto* client = new NotificationClient();  // never destroyed: waits may outlive main
  return *client;
}

NotificationClient::NotificationClient(std::string address, std::optional<std::chrono::milliseconds> notify_timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->notify_timeout = notify_timeout;
  impl_->start();
}

NotificationClient::~NotificationClient() { impl_->stop(); }

void NotificationClient::show(const Notification& n, OnShown done) {
  // D-Bus strings must be UTF-8 without NUL. Given a length, g_utf8_validate also rejects an
  // embedded NUL, at which c_str() would cut the text short. A rejected text calls done on the
  // caller's own thread, before anything is posted.
  for (const std::string* text : {&n.app_name, &n.icon, &n.summary, &n.body}) {
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return done(base::fail(kNotUtf8));
  }
  for (const auto& [key, label] : n.actions) {
    if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr) ||
        !g_utf8_validate(label.data(), static_cast<gssize>(label.size()), nullptr)) {
      return done(base::fail(kNotUtf8));
    }
  }
  // n is copied because the job may run after the caller's notification is gone. done is called
  // once on each path, with the connection error here or with the reply later.
  impl_->post([impl = impl_.get(), n, done = std::move(done)]() mutable {
    auto connected = impl->ensure_connection();
    if (!connected) return done(std::unexpected(connected.error()));
    impl->send_notify(connected->first, connected->second, n, std::move(done));
  });
}

void NotificationClient::watch(const Shown& shown, OnAction on_action, OnEnd on_end) {
  // Posted like show, so the wait is registered on the thread that handles the signals, and a
  // signal is either queued before it or finds it in the map.
  impl_->post([impl = impl_.get(), shown, wait = Impl::Wait{std::move(on_action), std::move(on_end)}]() mutable {
    impl->add_wait(shown, std::move(wait));
  });
}

std::size_t NotificationClient::waiting() const {
  std::lock_guard<std::mutex> hold(impl_->count_mutex);
  return impl_->count;
}

}  // namespace quarn::notifications
