#pragma once

// The desktop's notification service (org.freedesktop.Notifications) over GDBus.
//
// One dispatcher thread with a main context of its own owns the bus connection and every
// signal subscription, and serves all pending waits: a shown notification holds no thread while
// the user takes their time. ActivationToken, ActionInvoked and NotificationClosed are
// subscribed, from the service's bus name alone, before the first Notify is sent; a signal
// counts only when it comes from the unique name that answered Notify and names the id it
// returned, and a wait ends when that name leaves the bus (a restarted service would never answer
// for its predecessor's notifications). A token or action key too long to be real is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quarn::notifications {

struct Notification {
  std::string app_name;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;  // key, label
};

// What recognises a shown notification's signals.
struct Shown {
  std::string sender;  // the unique bus name that answered Notify
  std::uint32_t id = 0;
  std::uint64_t connection = 0;  // which of the client's connections it was sent on
};

class NotificationClient {
 public:
  // The session bus named by the environment; lives for the whole process.
  static NotificationClient& session();

  // The bus at address ("" for the session bus), and how long Notify is waited for: by default
  // as long as the bus waits for any reply. A service that hangs costs the page an error then,
  // never a thread. The connection is made at the first show.
  explicit NotificationClient(std::string address = {},
                              std::optional<std::chrono::milliseconds> notify_timeout = std::nullopt);
  // Ends every pending wait with an error.
  ~NotificationClient();
  NotificationClient(const NotificationClient&) = delete;
  NotificationClient& operator=(const NotificationClient&) = delete;

  // Sends Notify and returns at once; done gets the answer, or an error once the service has
  // not answered in time, exactly once (on the dispatcher thread, or at once on this one for
  // text it refuses).
  using OnShown = std::function<void(base::Result<Shown>)>;
  void show(const Notification& notification, OnShown done);

  // Returns at once. On the dispatcher thread, on_action gets the invoked action's key at most
  // once, with the activation token the service sent for it just before ("" when none), and
  // then on_end comes exactly once: success after an action or a close, an error when the wait
  // failed (the service left the bus, the connection closed).
  using OnAction = std::function<void(const std::string& key, const std::string& activation_token)>;
  using OnEnd = std::function<void(base::Status)>;
  void watch(const Shown& shown, OnAction on_action, OnEnd on_end);

  // Waits being served right now; a wait counts until its on_end has returned.
  std::size_t waiting() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::notifications
