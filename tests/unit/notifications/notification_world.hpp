#pragma once

// A session bus of the test's own with the stand-in notification service on it, and the
// service's control interface (tests/fixtures/notifications).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/bus.hpp"
#include "base/glib_holders.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "helpers.hpp"
#include "notifications/client.hpp"

namespace quarn::test {

// One line from fd within the deadline, else what was read so far in the error.
inline base::Result<std::string> read_line(int fd, std::chrono::seconds deadline) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (line.empty() || line.back() != '\n') {
    // Cut to whole milliseconds, so less than one millisecond left already counts as time up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("no line in time; read \"" + line + "\"");
    pollfd p{fd, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the loop's top, where the remaining time
    // is worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe. End of file (0)
    // and an error (-1) both end the read here.
    if (::read(fd, &c, 1) != 1) return base::fail("ended before a line; read \"" + line + "\"");
    line += c;
  }
  line.pop_back();
  return line;
}


// The client's answer to one Notify, awaited.
inline base::Result<notifications::Shown> show_now(notifications::NotificationClient& client,
                                                  const notifications::Notification& notification) {
  auto answer = std::make_shared<std::promise<base::Result<notifications::Shown>>>();
  auto got = answer->get_future();
  client.show(notification, [answer](auto shown) { answer->set_value(std::move(shown)); });
  // Waits without a deadline and runs nothing meanwhile, so the answer has to be delivered by
  // another thread.
  return got.get();
}

class NotificationWorld {
 public:
  // with_service false: a bus on which nobody answers for notifications.
  explicit NotificationWorld(bool with_service = true) {
    // An abstract socket: no file is left behind, however the bus or the test ends.
    static int buses = 0;
    // The process id keeps test programs running side by side apart, and the counter does so for
    // worlds within one process: process 4711 gets quarn-test-bus-4711-1, then
    // quarn-test-bus-4711-2.
    std::string listen = "--address=unix:abstract=quarn-test-bus-" + std::to_string(::getpid()) + "-" +
                          std::to_string(++buses);
    // With --nofork the child is the daemon itself, so killing the child ends the bus;
    // --print-address=1 writes the address to standard output, which is piped here.
    auto bus = base::spawn({.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     listen},
                            .stdout_mode = base::Stdio::Pipe});
    if (!bus) {
      // A constructor cannot use the ASSERT macros, so it records the failure and returns early,
      // leaving the address empty and the control connection null.
      ADD_FAILURE() << bus.error();
      return;
    }
    bus_.emplace(std::move(*bus));
    auto address = read_line(bus_->stdout_pipe().get(), std::chrono::seconds(30));
    if (!address) {
      ADD_FAILURE() << "dbus-daemon: " << address.error();
      return;
    }
    address_ = *address;
    auto control = base::connect_private_bus(address_);
    if (!control) {
      ADD_FAILURE() << "test connection: " << base::error_text(std::move(control.error()), "?");
      return;
    }
    control_ = std::move(*control);
    if (with_service) start_service();
  }

  ~NotificationWorld() {
    // The service is stopped before the bus it uses. Either child may be absent, after a failed
    // start or without a service, and the wait after each kill reaps the process.
    for (auto* child : {&service_, &bus_}) {
      if (*child) {
        (void)(*child)->kill();
        (void)(*child)->wait();
      }
    }
  }

  const std::string& address() const { return address_; }

  // Every Notify the service got, oldest first.
  base::Json calls() {
    auto reply = call("Calls", nullptr);
    // The failed call has already been recorded, so callers get an empty list and should check its
    // size before indexing.
    if (!reply) return base::Json::array();
    const char* text = nullptr;
    // "&s" borrows the text from the reply, so it must be parsed before the reply is released on
    // return.
    g_variant_get(reply.get(), "(&s)", &text);
    return base::Json::parse(text);
  }

  void invoke(guint32 id, const std::string& key) { call("Invoke", g_variant_new("(us)", id, key.c_str())); }
  void token(guint32 id, const std::string& token, bool from_other = false) {
    call(from_other ? "TokenFromOther" : "Token", g_variant_new("(us)", id, token.c_str()));
  }
  void close(guint32 id, guint32 reason = 2) { call("Close", g_variant_new("(uu)", id, reason)); }
  void invoke_from_other(guint32 id, const std::string& key) {
    call("InvokeFromOther", g_variant_new("(us)", id, key.c_str()));
  }
  void close_from_other(guint32 id, guint32 reason = 2) { call("CloseFromOther", g_variant_new("(uu)", id, reason)); }
  void leave(bool rejoin) { call("Leave", g_variant_new("(b)", rejoin)); }
  // From now on Notify gets no answer at all, as from a hung desktop daemon.
  void go_silent() { call("Silent", nullptr); }
  // Answers every Notify held since go_silent(), and the next ones at once.
  void answer_held() { call("AnswerHeld", nullptr); }

 private:
  void start_service() {
    // The environment variable points the service at this private bus instead of the user's
    // session.
    auto service = base::spawn({.argv = {QUARN_NOTIFICATION_SERVICE},
                                .env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_},
                                .stdout_mode = base::Stdio::Pipe,
                                .stderr_mode = base::Stdio::Inherit});
    if (!service) {
      ADD_FAILURE() << service.error();
      return;
    }
    service_.emplace(std::move(*service));
    // Blocks until the service reports "ready", so a test's first notification cannot come before
    // it.
    auto ready = read_line(service_->stdout_pipe().get(), std::chrono::seconds(30));
    if (!ready || *ready != "ready") ADD_FAILURE() << "the notification service did not start: " << ready.value_or(ready.error());
  }

  base::GVariantPtr call(const char* method, GVariant* parameters) {
    GError* raw = nullptr;
    // Returns only after the service has replied or 30 seconds have passed, so a test may rely on
    // the service having handled one control call before its next step. The call consumes the
    // floating parameters, which is why no caller frees them.
    base::GVariantPtr reply(g_dbus_connection_call_sync(control_.get(), "quarn.test.Notifications",
                                                         "/quarn/test/Notifications", "quarn.test.NotificationControl",
                                                         method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                                                         nullptr, &raw));
    base::GErrorPtr error(raw);
    if (!reply) ADD_FAILURE() << method << ": " << (error ? error->message : "?");
    return reply;
  }

  std::optional<base::Child> bus_;
  std::optional<base::Child> service_;
  std::string address_;
  base::GRef<GDBusConnection> control_;
};

}  // namespace quarn::test
