// The notification client against the stand-in service on a bus of the test's own.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notification_world.hpp"
#include "notifications/client.hpp"

namespace quarn::notifications {
namespace {

using test::eventually;
using test::NotificationWorld;
using test::show_now;

// What one wait saw, filled in on the dispatcher thread.
struct Outcome {
  // Guards the three fields below, which callbacks fill while the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> actions;
  std::vector<std::string> tokens;  // one per action
  // Empty while the wait goes on. Once set, it holds success or the error that ended the wait.
  std::optional<base::Status> end;

  // Both callbacks keep a pointer to this object, so it has to stay in place and outlive the wait.
  void watch(NotificationClient& client, const Shown& shown) {
    client.watch(
        shown,
        [this](const std::string& key, const std::string& token) {
          std::lock_guard<std::mutex> hold(mutex);
          actions.push_back(key);
          tokens.push_back(token);
        },
        [this](base::Status status) {
          std::lock_guard<std::mutex> hold(mutex);
          end = std::move(status);
        });
  }
  // Takes the lock at each call, so it can be polled from the test thread while callbacks arrive.
  bool ended() {
    std::lock_guard<std::mutex> hold(mutex);
    return end.has_value();
  }
};

// The texts go in the order app name, icon, summary, body. The default has one action, made of a
// key and a label.
Notification sample(std::vector<std::pair<std::string, std::string>> actions = {{"default", "Open task"}}) {
  return {"Quarn Staging", "quarn-staging", "Task finished", "The agent is done", std::move(actions)};
}

TEST(NotificationClient, NotifyCarriesExactlyTheGivenFieldsAndNoOthers) {
  struct Case {
    Notification notification;
    // The actions as they appear on the bus: one flat list in which key and label alternate, so
    // one pair becomes two entries.
    base::Json actions;
  };
  const std::vector<Case> cases = {
      {sample(), base::Json::array({"default", "Open task"})},
      {sample({}), base::Json::array()},
      // Nothing is trimmed or escaped: markup, empty texts and non-ASCII pass as given.
      {{"Quarn Staging", "quarn-staging", "", "  <b>x</b> & ü\n", {}}, base::Json::array()},
  };
  NotificationWorld world;
  NotificationClient client(world.address());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto shown = show_now(client, c.notification);
    ASSERT_TRUE(shown) << shown.error();
    auto calls = world.calls();
    // The service is shared by the cases and keeps its calls, so case `i` must find exactly `i +
    // 1`; a second call for one notification would fail here.
    ASSERT_EQ(calls.size(), i + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call["id"], shown->id);
    EXPECT_EQ(call["appName"], c.notification.app_name);
    // Zero asks for a new notification instead of replacing an earlier one.
    EXPECT_EQ(call["replacesId"], 0);
    EXPECT_EQ(call["appIcon"], c.notification.icon);
    EXPECT_EQ(call["summary"], c.notification.summary);
    EXPECT_EQ(call["body"], c.notification.body);
    EXPECT_EQ(call["actions"], c.actions);
    // The empty dictionary in GVariant text form: not a single hint is sent.
    EXPECT_EQ(call["hints"], "@a{sv} {}");
    // With -1 the service decides how long the notification stays.
    EXPECT_EQ(call["expireTimeout"], -1);
  }
}

// Each case: the steps the service takes after showing notification `id`, then what the wait
// must have seen. A step from "other" comes from a connection that did not answer Notify.
TEST(NotificationClient, AWaitHearsOnlyItsOwnNotificationFromTheNameThatAnswered) {
  // Names ending in "Other" send the signal from a different connection with the right id; those
  // ending in "OtherId" send it from the service with an id one higher. Both must be ignored.
  enum Step {
    Invoke, InvokeKey, Close, InvokeOther, CloseOther, InvokeOtherId, CloseOtherId, Leave, LeaveAndRejoin,
    Token, TokenOther, TokenOtherId, TokenFlood, LongToken, LongKey,
  };
  // Each list of steps ends in something that finishes the wait, so a wrongly accepted earlier
  // signal shows as a wrong action or end rather than as silence.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> actions;
    std::optional<std::string> error;  // of the end; none: success
    std::vector<std::string> tokens = {};  // default: "" for each action
  };
  const std::vector<Case> cases = {
      {"action", {Invoke}, {"default"}, std::nullopt},
      {"another action key", {InvokeKey}, {"snooze"}, std::nullopt},
      {"closed", {Close}, {}, std::nullopt},
      {"action from another connection, then closed", {InvokeOther, Close}, {}, std::nullopt},
      {"closed from another connection, then the action", {CloseOther, Invoke}, {"default"}, std::nullopt},
      {"signals of another notification, then the action", {InvokeOtherId, CloseOtherId, Invoke}, {"default"},
       std::nullopt},
      {"the service leaves the bus", {Leave}, {}, "the notification service left the bus"},
      // The new service's id 1 is not the old one's.
      {"a new service answers with the same id", {LeaveAndRejoin, Invoke}, {}, "the notification service left the bus"},
      {"an activation token, then the action", {Token, Invoke}, {"default"}, std::nullopt, {"token-1"}},
      {"a token from another connection, then the action", {TokenOther, Invoke}, {"default"}, std::nullopt},
      {"a token of another notification, then the action", {TokenOtherId, Invoke}, {"default"}, std::nullopt},
      {"a token, then a close", {Token, Close}, {}, std::nullopt},
      {"a token, a hundred more from another connection, then the action", {Token, TokenFlood, Invoke}, {"default"},
       std::nullopt, {"token-1"}},
      {"a token longer than any launcher's, then the action", {LongToken, Invoke}, {"default"}, std::nullopt},
      {"an action key longer than any of ours, then a close", {LongKey, Close}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a bus and a client of its own, so no id or late signal carries over from the
    // case before.
    NotificationWorld world;
    NotificationClient client(world.address());
    auto shown = show_now(client, sample());
    ASSERT_TRUE(shown) << shown.error();
    Outcome outcome;
    // Watching starts before the first step, so the signals of the steps find the wait in place.
    outcome.watch(client, *shown);
    for (Step step : c.steps) {
      switch (step) {
        case Invoke: world.invoke(shown->id, "default"); break;
        case InvokeKey: world.invoke(shown->id, "snooze"); break;
        case Close: world.close(shown->id); break;
        case InvokeOther: world.invoke_from_other(shown->id, "default"); break;
        case CloseOther: world.close_from_other(shown->id); break;
        case InvokeOtherId: world.invoke(shown->id + 1, "default"); break;
        case CloseOtherId: world.close(shown->id + 1); break;
        case Token: world.token(shown->id, "token-1"); break;
        case TokenOther: world.token(shown->id, "token-1", /*from_other=*/true); break;
        case TokenOtherId: world.token(shown->id + 1, "token-1"); break;
        case TokenFlood:
          // These come after the genuine token. They must neither replace it nor push it out, so
          // the action still arrives with "token-1".
          for (int i = 0; i < 100; ++i) world.token(shown->id, "junk-" + std::to_string(i), /*from_other=*/true);
          break;
        // At 4097 characters the token is dropped, but the action that follows is still delivered,
        // with an empty token.
        case LongToken: world.token(shown->id, std::string(4097, 't')); break;
        // A key of 257 characters is not reported and does not end the wait; the close after it
        // does.
        case LongKey: world.invoke(shown->id, std::string(257, 'k')); break;
        case Leave: world.leave(false); break;
        case LeaveAndRejoin:
          world.leave(true);
          // The old name's departure ends the wait before the new service speaks.
          ASSERT_TRUE(eventually([&] { return outcome.ended(); })) << "the wait did not end when the service left";
          break;
      }
    }
    // A wait ends once, so a signal wrongly taken shows in what it saw.
    ASSERT_TRUE(eventually([&] { return outcome.ended(); })) << "the wait never ended";
    std::lock_guard<std::mutex> hold(outcome.mutex);
    EXPECT_EQ(outcome.actions, c.actions);
    // A case without listed tokens expects one empty token per action: {"default"} gives {""}, and
    // no action gives an empty list.
    EXPECT_EQ(outcome.tokens, c.tokens.empty() ? std::vector<std::string>(c.actions.size()) : c.tokens);
    if (c.error) {
      // Asserted because the next line reads the error, which only a failed status has.
      ASSERT_FALSE(*outcome.end);
      EXPECT_EQ(outcome.end->error(), *c.error);
    } else {
      EXPECT_TRUE(*outcome.end) << outcome.end->error();
    }
    // By the time the end is reported, the client no longer counts the wait.
    EXPECT_EQ(client.waiting(), 0u);
  }
}

// D-Bus strings cannot carry them, so nothing is sent rather than a cut text.
TEST(NotificationClient, TextsThatDBusCannotCarryAreRefusedBeforeAnythingIsSent) {
  NotificationWorld world;
  NotificationClient client(world.address());
  // The explicit length of 3 keeps the NUL and the "b" after it; without it the text would end at
  // "a". The byte 0xff occurs in no valid UTF-8 text.
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff")}) {
    auto n = sample();
    n.body = bad;
    auto shown = show_now(client, n);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "notification text is not valid UTF-8 or holds a NUL character");
  }
  // The refusal happens in the client: the service has seen no call at all.
  EXPECT_EQ(world.calls().size(), 0u);
}

TEST(NotificationClient, OneDispatcherServesManyPendingWaits) {
  NotificationWorld world;
  NotificationClient client(world.address());
  constexpr int kCount = 25;
  std::vector<Shown> shown;
  // Held by pointer because each outcome contains a mutex, which cannot be moved, and because the
  // callbacks keep its address while the vector grows.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < kCount; ++i) {
    auto one = show_now(client, sample());
    ASSERT_TRUE(one) << one.error();
    shown.push_back(*one);
    outcomes.push_back(std::make_unique<Outcome>());
    outcomes.back()->watch(client, *one);
  }
  // All the waits must be pending together before the first signal, or the test would not show
  // that they are served side by side.
  ASSERT_TRUE(eventually([&] { return client.waiting() == kCount; })) << "waiting: " << client.waiting();
  // Invoked in reverse order, each with a key made from its id, so id 7 gets "key-7". A signal
  // handed to the wrong wait would show in that wait's actions.
  for (int i = kCount - 1; i >= 0; --i) world.invoke(shown[i].id, "key-" + std::to_string(shown[i].id));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(eventually([&] { return outcomes[i]->ended(); })) << "wait " << i << " never ended";
    std::lock_guard<std::mutex> hold(outcomes[i]->mutex);
    EXPECT_EQ(outcomes[i]->actions, std::vector<std::string>{"key-" + std::to_string(shown[i].id)});
  }
  EXPECT_EQ(client.waiting(), 0u);
}

TEST(NotificationClient, ShowFailsWithTheBusTextWhenNoServiceOrNoBusAnswers) {
  {
    // The bus is there but nobody owns the service's name, and the error has to say which name is
    // missing.
    NotificationWorld world(/*with_service=*/false);
    NotificationClient client(world.address());
    auto shown = show_now(client, sample());
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos) << shown.error();
  }
  // Creating the client does not report the missing bus; the failure appears when something is
  // shown. Its wording comes from elsewhere, so the test only asks that there is some.
  NotificationClient client("unix:path=/nonexistent/quarn-test-bus");
  auto shown = show_now(client, sample());
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
}

TEST(NotificationClient, StoppingTheClientEndsPendingWaits) {
  NotificationWorld world;
  // Declared outside the block so that it outlives the client, whose destruction still calls the
  // end callback.
  Outcome outcome;
  {
    NotificationClient client(world.address());
    auto shown = show_now(client, sample());
    ASSERT_TRUE(shown) << shown.error();
    outcome.watch(client, *shown);
    // Makes sure that the wait is registered, so that destroying the client really meets a pending
    // one.
    ASSERT_TRUE(eventually([&] { return client.waiting() == 1; }));
  }
  // Checked without polling: the client's destructor must have ended the wait before it returns.
  ASSERT_TRUE(outcome.ended());
  // A wait cut off this way ends with an error, so it cannot be mistaken for a notification that
  // was closed.
  EXPECT_FALSE(*outcome.end);
}

}  // namespace
}  // namespace quarn::notifications
