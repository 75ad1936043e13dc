// Page script calling native commands through the real bridge, the real permission table and a
// test router: answers, refusals, byte bodies, frames, and exactly one answer per call.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "bridge_fixture.hpp"
#include "manifest/capabilities.hpp"
#include "permissions/check.hpp"
#include "permissions/table.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn::bridge::testing {
namespace {

using base::Json;

// Divides evenly among the four answering threads of the in-flight test: 64 calls each.
constexpr int kInFlight = 256;
// The largest message the bridge parses, key included.
constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

// A copy of one call that got as far as the router or a facility. At most one of json and bytes is
// set, after the kind of payload that arrived; grants stays 0 for routed calls, because the router
// is not handed the admission.
struct Seen {
  std::string command;
  std::string label;
  std::optional<Json> json;
  std::optional<std::string> bytes;
  std::size_t grants = 0;
};

// Sets up a bridge whose decisions come from the real table and whose commands end in route() or
// in the facility callback. Both record the call first, so a test can compare what the page was
// told with what native code received. Calls to start_desktop_auth are parked in held_ for the
// test to answer when it chooses.
class BridgeCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The platform's posting to the UI thread, which answers from other threads take.
    static auto platform = shell::GtkPlatform::create({"app.quarn.test.bridge-call", "<html></html>"});
    // The platform is a function-local static, created once and shared by the tests of this
    // program. If creating it failed, the set-up of each test stops here with the same error.
    ASSERT_TRUE(platform) << platform.error();
    auto table = manifest::permission_table(server_.origin());
    ASSERT_TRUE(table) << table.error();
    // Shared because the decide callback keeps its own reference, so the table lives as long as
    // the bridge can still ask it.
    table_ = std::make_shared<permissions::PermissionTable>(std::move(*table));
    // The key, label and URL are handed in for each decision and nothing about the window is
    // captured here. That lets a navigation change what the same window may call.
    bridge_.set_decide([table = table_](std::string_view key, std::string_view label, std::string_view url) {
      return permissions::admit(*table, key, label, label, url);
    });
    // Taken from the same table that decides the calls, so the origins the bridge trusts and those
    // holding grants cannot drift apart.
    bridge_.set_trusted_origins(permissions::granted_origins(*table_));
    bridge_.set_router([this](shell::Invocation& call) { return route(call); });
    // Records before looking at the command, so calls it declines are seen too. Returning false
    // means nobody took the call, and the page is then told that the command was not found.
    bridge_.set_facilities([this](shell::Invocation& call, const permissions::Admission& admission) {
      record(call, admission.grants.size());
      if (call.command != "plugin:opener|open_url") return false;
      call.responder.ok(nullptr);
      return true;
    });
    content_pages()["/index.html"] = "<!doctype html><title>local</title><p>local page</p>";
    server_.serve("/page", "<!doctype html><title>remote</title><p>remote page</p>");
  }

  // Copies what it needs while the call is still whole; route() may move the call or its responder
  // away straight afterwards. The entry is built before the lock is taken, so the mutex covers
  // only the push.
  void record(const shell::Invocation& call, std::size_t grants) {
    Seen seen{call.command, call.window ? call.window->label() : "", std::nullopt, std::nullopt, grants};
    if (auto* json = std::get_if<Json>(&call.payload)) seen.json = *json;
    if (auto* bytes = std::get_if<shell::Bytes>(&call.payload)) seen.bytes = bytes->data;
    std::lock_guard<std::mutex> hold(mutex_);
    seen_.push_back(std::move(seen));
  }

  // Gives each command name a different ending: an answer, an error, a dropped responder, an
  // exception, or a call kept for later. True means the call was taken, even if nothing has been
  // answered. The open_external check stands before record(), so that command is declined without
  // a trace in seen_.
  bool route(shell::Invocation& call) {
    if (call.command == "open_external") return false;
    record(call, 0);
    if (call.command == "desktop_update_status") {
      // Echoes the label and the payload, which shows the test both which window the bridge named
      // and how the arguments arrived. std::get throws if the payload is not JSON.
      call.responder.ok(Json{{"label", call.window->label()}, {"payload", std::get<Json>(call.payload)}});
    } else if (call.command == "desktop_window_ready") {
      auto* bytes = std::get_if<shell::Bytes>(&call.payload);
      // Tells the page which form arrived: a size for raw bytes, the string "json" for anything
      // else.
      call.responder.ok(bytes ? Json{{"size", bytes->data.size()}} : Json("json"));
    } else if (call.command == "open_child_window") {
      // The responder moves into a local that dies at the end of this branch, so its destruction
      // without an answer is what the page has to hear about.
      shell::Responder taken = std::move(call.responder);  // dropped unanswered
    } else if (call.command == "desktop_update_install") {
      // Leaves the body before any answer is given, so the bridge has to catch the exception and
      // still settle the page's promise.
      throw std::runtime_error("body failed");
    } else if (call.command == "desktop_update_download") {
      // The explicit length keeps the text whole: 6 characters, the NUL and 5 more make 12.
      // Without it the string would end at "before".
      call.responder.err(std::string("before\0after", 12));
    } else if (call.command == "start_desktop_auth") {
      // Moves the whole invocation, responder included, so the call stays open after route()
      // returns. Nothing may use the moved-from call after this.
      std::lock_guard<std::mutex> hold(mutex_);
      held_.push_back(std::move(call));
    }
    // desktop_notification_send: accepted and never answered by the body.
    return true;
  }

  // Returns a copy taken under the lock, so callers can search it without holding the mutex.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }
  // Counts only calls that passed the table, since recording happens after admission. Zero
  // therefore shows that a refusal came before any command code ran, except for open_external,
  // which route() does not record.
  std::size_t calls_of(const std::string& command) {
    auto all = seen();
    return std::count_if(all.begin(), all.end(), [&](const Seen& s) { return s.command == command; });
  }

  std::string local_url() const { return std::string(origin::kContentOrigin) + "/index.html"; }

  gui_test::HttpServer server_;
  std::shared_ptr<permissions::PermissionTable> table_;
  Bridge bridge_;
  // Guards seen_ and held_, which the callbacks fill while a test may be reading them.
  std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared after bridge_, so calls a test left unanswered are destroyed before the bridge is.
  std::vector<shell::Invocation> held_;
};

Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
// The type is part of the comparison, so a refusal must reach the page as a plain string and not
// as some other value with the same text.
Json refused(const std::string& text) { return Json{{"error", text}, {"type", "string"}}; }

// args_js is JavaScript source pasted into the page's call, not JSON. That is how cases can pass
// undefined, a BigInt or a typed array.
struct CallCase {
  std::string command;
  std::string args_js;
  Json answer;
};

// Runs the cases one after another in the window's current document. A mismatch is reported with
// the command, label and URL, and the remaining cases still run.
void expect_calls(TestWindow& window, const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(window.run(invoke_js(c.command, c.args_js)), c.answer)
        << c.command << " from " << window.label() << " on " << window.url();
  }
}

TEST_F(BridgeCallTest, LocalPageCallsPassTheTableThenTheRouterOrAFacility) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // The two refusal texts tell the stages apart: "not allowed by ACL" comes from the table, "not
  // found" from a call that was admitted but that neither router nor facility took. Names are
  // compared by exact case, and undefined arguments arrive as an empty object.
  expect_calls(*main, {
      {"desktop_update_status", "{ a: [1, 'x'] }", ok({{"label", "main"}, {"payload", {{"a", {1, "x"}}}}})},
      {"desktop_update_status", "undefined", ok({{"label", "main"}, {"payload", Json::object()}})},
      {"local_runner_wake", "{}", refused("Command local_runner_wake not allowed by ACL")},
      {"Desktop_update_status", "{}", refused("Command Desktop_update_status not allowed by ACL")},
      {"open_external", "{ url: 'https://example.com' }", refused("Command open_external not found")},
      {"plugin:window|start_dragging", "{}", refused("Command plugin:window|start_dragging not found")},
      {"plugin:window|set_title", "{}", refused("Command plugin:window|set_title not allowed by ACL")},
      {"plugin:opener|open_url", "{ url: 'https://example.com/' }", ok(nullptr)},
  });
  // The wording of a refusal alone would not show that the command was left alone; the zero counts
  // do.
  EXPECT_EQ(calls_of("local_runner_wake"), 0u);
  EXPECT_EQ(calls_of("Desktop_update_status"), 0u);
  EXPECT_EQ(calls_of("plugin:window|set_title"), 0u);
  // The facility gets the grants that let the call through: A and B for a local main page.
  auto all = seen();
  auto open = std::find_if(all.begin(), all.end(), [](const Seen& s) { return s.command == "plugin:opener|open_url"; });
  ASSERT_NE(open, all.end());
  EXPECT_EQ(open->grants, 2u);
  // The facility sees the arguments as the page sent them, not just the command's name.
  EXPECT_EQ(open->json, Json({{"url", "https://example.com/"}}));
}

TEST_F(BridgeCallTest, RemotePageIsJudgedByTheOriginOfItsCurrentDocument) {
  auto main = attached_window(bridge_, "main");
  auto child = attached_window(bridge_, "child-1a2b");
  const std::string page = server_.origin() + "/page";
  ASSERT_TRUE(main->load(page));
  ASSERT_TRUE(child->load(page));
  expect_calls(*main, {{"desktop_update_status", "{}", ok({{"label", "main"}, {"payload", Json::object()}})}});
  // The child shares the page and its origin with main, so the refused local_runner_status shows
  // that the label counts as well as the origin.
  expect_calls(*child, {
      {"desktop_update_status", "{}", ok({{"label", "child-1a2b"}, {"payload", Json::object()}})},
      {"local_runner_status", "{}", refused("Command local_runner_status not allowed by ACL")},
  });
  // Same server under another host name: another origin, no command.
  ASSERT_TRUE(main->load(other_origin(server_) + "/page"));
  expect_calls(*main, {{"desktop_update_status", "{}", refused("Command desktop_update_status not allowed by ACL")}});
  // Going back to the granted origin brings the command back: a refusal belongs to the document
  // that was shown, not to the window.
  ASSERT_TRUE(main->load(page));
  expect_calls(*main, {{"desktop_update_status", "{}", ok({{"label", "main"}, {"payload", Json::object()}})}});
}

TEST_F(BridgeCallTest, CrossOriginFrameGetsNoCommandWhileSameOriginFrameSharesThePage) {
  // The foreign frame tries every way it has: the bundle (absent there), the handler itself
  // with bare and guessed messages, and a message copied in the bundle's shape with a wrong key.
  server_.serve("/foreign", R"(<!doctype html><script>
    (async function () {
      var report = { bundle: typeof window.desktopBridge, replies: [] };
      var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarnBridge;
      report.handler = typeof handler;
      if (handler) {
        var tries = ['["desktop_update_status",{}]',
                     '00000000000000000000000000000000["desktop_update_status",{}]',
                     { name: "desktop_update_status" }, 7];
        for (var i = 0; i < tries.length; i++) {
          try { report.replies.push(await handler.postMessage(tries[i])); }
          catch (e) { report.replies.push("rejected " + e); }
        }
      }
      parent.postMessage(JSON.stringify(report), "*");
    })();
  </script>)");
  // Calls through the parent's bridge object, which the same-origin rule permits, so the call goes
  // out as the page's own and is answered with the window's label.
  server_.serve("/same", R"(<!doctype html><script>
    parent.desktopBridge.core.invoke("desktop_update_status", { from: "frame" })
      .then(function (r) { parent.postMessage(JSON.stringify({ same: r }), "*"); });
  </script>)");
  // The listener is installed by a script that stands before both frames in the markup, so neither
  // report can arrive unheard.
  server_.serve("/top", "<!doctype html><script>window.reports = [];"
                       "addEventListener('message', function (e) { window.reports.push(JSON.parse(e.data)); });"
                       "</script><iframe src='" + other_origin(server_) + "/foreign'></iframe>"
                       "<iframe src='/same'></iframe>");
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(server_.origin() + "/top"));
  Json reports;
  ASSERT_TRUE(run_until(
      [&] {
        // Reads the array afresh on each poll, and the wait ends only when both frames have
        // reported.
        reports = main->run("return window.reports;");
        return reports.is_array() && reports.size() == 2;
      },
      "both frames' reports", [&] { return reports.dump(); }));
  Json foreign, same;
  // The frames finish in no fixed order, so each report is sorted by its contents and not by its
  // position.
  for (auto& r : reports) (r.contains("same") ? same : foreign) = r;
  EXPECT_EQ(foreign["bundle"], "undefined");
  EXPECT_EQ(foreign["handler"], "object");
  ASSERT_EQ(foreign["replies"].size(), 4u) << foreign.dump();
  // A reply beginning with "e" is an error the handler delivered as a normal result. An entry the
  // frame noted as "rejected" begins with "r" and would fail here.
  for (auto& reply : foreign["replies"]) {
    ASSERT_TRUE(reply.is_string());
    EXPECT_EQ(reply.get<std::string>().substr(0, 1), "e") << reply;
  }
  // The second try puts 32 zeros where the key belongs, so the message has the right shape and is
  // refused by its command name.
  EXPECT_EQ(foreign["replies"][1], "eCommand desktop_update_status not allowed by ACL");
  EXPECT_EQ(same["same"], Json({{"label", "main"}, {"payload", {{"from", "frame"}}}}));
  EXPECT_EQ(calls_of("desktop_update_status"), 1u);  // the same-origin frame's call alone
}

TEST_F(BridgeCallTest, AKeylessMessageIsRefusedByItsNameWithoutTheRestBeingRead) {
  // A foreign frame posts straight to the handler with a wrong key; what follows the name is
  // never parsed, so a broken or huge body is refused the same way as a well-formed one.
  server_.serve("/foreign", R"(<!doctype html><script>
    (async function () {
      var handler = window.webkit.messageHandlers.quarnBridge;
      var wrong = "0".repeat(32);
      var bodies = [
        '["desktop_update_status", {"a": [1, 2,',
        '["desktop_update_status", {"a": "' + "x".repeat(3 << 20) + '"}]',
        ' [ "local\\u005frunner_status" , {}]',
        '["a\\"b\\\\", null, "AAAA"]',
        '[5, {}]',
        '{"name": "desktop_update_status"}',
        '["unterminated',
        ''
      ];
      var replies = [];
      for (var i = 0; i < bodies.length; i++) {
        try { replies.push(await handler.postMessage(wrong + bodies[i])); }
        catch (e) { replies.push("rejected " + e); }
      }
      parent.postMessage(JSON.stringify(replies), "*");
    })();
  </script>)");
  // Replies start as null and become an array only when the frame posts its complete list, so the
  // wait below cannot pass on a partial result.
  server_.serve("/top", "<!doctype html><script>window.replies = null;"
                       "addEventListener('message', function (e) { window.replies = JSON.parse(e.data); });"
                       "</script><iframe src='" + other_origin(server_) + "/foreign'></iframe>");
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(server_.origin() + "/top"));
  Json replies;
  ASSERT_TRUE(run_until([&] { return (replies = main->run("return window.replies;")).is_array(); },
                        "the frame's replies", [&] { return replies.dump(); }));
  EXPECT_EQ(replies, Json({"eCommand desktop_update_status not allowed by ACL",
                           "eCommand desktop_update_status not allowed by ACL",
                           "eCommand local_runner_status not allowed by ACL",
                           "eCommand a\"b\\ not allowed by ACL",
                           "emalformed bridge message",
                           "emalformed bridge message",
                           "emalformed bridge message",
                           "emalformed bridge message"}));
  // Neither the router nor the facility was reached by any of the eight messages.
  EXPECT_TRUE(seen().empty());
}

TEST_F(BridgeCallTest, AKeyedMessageOverTheCapIsRefusedUnread) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // Pads the call so that the message, key and all, is exactly `size` characters long.
  auto padded = [](std::size_t size) {
    // The overhead is the 32-character key plus the JSON with an empty pad: 32 + 36 = 68. For a
    // size of 1048576 the pad is 1048508 characters. The letter p takes one byte and needs no
    // escape, so characters and bytes agree.
    return "(function () { var name = 'desktop_update_status';"
           " var bare = 32 + JSON.stringify([name, { pad: '' }]).length;"
           " return desktopBridge.core.invoke(name, { pad: 'p'.repeat(" + std::to_string(size) + " - bare) }); })()";
  };
  auto answer = [&](std::size_t size) {
    // Returns only the length of the echoed pad, which keeps a megabyte of text out of the result.
    // A refusal comes back as an object, so is_number() is enough to tell success.
    return main->run("try { var r = await " + padded(size) + "; return r.payload.pad.length; }"
                     " catch (e) { return { error: e }; }");
  };
  // The limit is inclusive: a message of exactly 1048576 characters passes, and one more character
  // is refused.
  EXPECT_TRUE(answer(kMaxMessageBytes).is_number());
  EXPECT_EQ(answer(kMaxMessageBytes + 1), Json({{"error", "bridge message too large"}}));
  EXPECT_EQ(answer(8 * kMaxMessageBytes), Json({{"error", "bridge message too large"}}));
  // Only the message at the limit reached the router; both larger ones stopped before it.
  EXPECT_EQ(calls_of("desktop_update_status"), 1u);
}

TEST_F(BridgeCallTest, AnErrorTextReachesThePageWholeThroughANul) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // The length is measured inside the page, so a text cut at the NUL on its way there would show
  // as 6 instead of 12.
  EXPECT_EQ(main->run("try { await desktopBridge.core.invoke('desktop_update_download', {}); return null; }"
                      " catch (e) { return [e, e.length]; }"),
            Json({std::string("before\0after", 12), 12}));
}

TEST_F(BridgeCallTest, ArrayBuffersAndTypedArraysTravelAsRawBytes) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  struct BytesCase {
    std::string args_js;
    std::string expected;
  };
  std::string large(200003, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a
  // power-of-two size. A lost, repeated or swapped block of that kind changes the bytes that are
  // compared.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  // A view must send only its own window: subarray(2, 5) of 9, 8, 7, 6, 5, 4 gives 7, 6, 5, and
  // the DataView at offset 1 with length 2 gives 2, 3. The 16-bit value 0x0102 travels in memory
  // order, 02 then 01 on a little-endian machine. Expected strings that contain a NUL carry an
  // explicit length.
  std::vector<BytesCase> cases = {
      {"new Uint8Array([0, 1, 2, 127, 128, 255])", std::string("\x00\x01\x02\x7f\x80\xff", 6)},
      {"new Uint8Array([10, 0, 200]).buffer", std::string("\x0a\x00\xc8", 3)},
      {"new Uint8Array([9, 8, 7, 6, 5, 4]).subarray(2, 5)", "\x07\x06\x05"},
      {"new Uint16Array([0x0102])", std::string("\x02\x01", 2)},
      {"new DataView(new Uint8Array([1, 2, 3, 4]).buffer, 1, 2)", "\x02\x03"},
      {"new ArrayBuffer(0)", ""},
      {"(function () { var a = new Uint8Array(200003); for (var i = 0; i < a.length; i++) a[i] = i % 251; "
       "return a; })()",
       large},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the size check below counts this case's call alone.
    seen_.clear();
    EXPECT_EQ(main->run(invoke_js("desktop_window_ready", c.args_js)), ok({{"size", c.expected.size()}})) << c.args_js;
    auto all = seen();
    ASSERT_EQ(all.size(), 1u) << c.args_js;
    // An empty buffer must still arrive as bytes. Checking the optional separates a body of length
    // zero from one that was turned into JSON.
    ASSERT_TRUE(all[0].bytes.has_value()) << c.args_js;
    // Compared inside EXPECT_TRUE so that a mismatch prints the argument and the length received,
    // not 200003 raw bytes.
    EXPECT_TRUE(*all[0].bytes == c.expected) << c.args_js << ": " << all[0].bytes->size() << " bytes";
  }
  // A plain array of numbers stays JSON.
  EXPECT_EQ(main->run(invoke_js("desktop_window_ready", "[1, 2]")), ok("json"));
}

TEST_F(BridgeCallTest, EveryCallGetsExactlyOneAnswer) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  const std::string lost = "the command ended without an answer";
  // The first three lose their answer in different ways: the responder is dropped, the body
  // returns without using it, or the body throws. The page must hear the same text for each, and
  // no promise may stay open.
  expect_calls(*main, {
      {"open_child_window", "{ path: '/a' }", refused(lost)},
      {"desktop_notification_send", "{}", refused(lost)},
      {"desktop_update_install", "{}", refused(lost)},
      // A value JSON cannot carry is refused in the page; nothing reaches native code.
      {"desktop_update_status", "{ n: 1n }", Json{{"error", "JSON.stringify cannot serialize BigInt."},
                                                 {"type", "string"}}},
  });
  // route() would have recorded the BigInt call under this name, so zero shows that it stopped in
  // the page.
  EXPECT_EQ(calls_of("desktop_update_status"), 0u);
}

TEST_F(BridgeCallTest, ArgumentsNestedTooDeeplyNeverReachTheRouter) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // As deep as the page's own JSON.stringify goes with room to spare (it gives up near 50,000).
  const std::string deep = "(function () { var v = 0; for (var i = 0; i < 20000; i++) v = [v]; return { a: v }; })()";
  // The text is about 40 KB, 20000 brackets each way, far below the 1 MiB limit. The refusal is
  // therefore due to the depth and not the size, as its wording shows.
  Json answer = main->run(invoke_js("desktop_update_status", deep));
  // Not printed whole: an answer that echoed the value would fill the log.
  EXPECT_TRUE(answer == refused("malformed bridge message"))
      << (answer.is_object() && answer.contains("error") ? answer["error"].dump() : "not a refusal");
  EXPECT_EQ(calls_of("desktop_update_status"), 0u);
}

TEST_F(BridgeCallTest, ManyCallsInFlightEachGetTheirOwnAnswer) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // Start every call, then answer them all at once from other threads in shuffled order.
  main->run("window.results = null; var calls = []; for (var i = 0; i < " + std::to_string(kInFlight) +
            "; i++) calls.push(desktopBridge.core.invoke('start_desktop_auth', { n: i }));"
            "Promise.all(calls).then(function (r) { window.results = r; });"
            "return null;");
  // held_.size() is read under the mutex because route() pushes to it. The test goes on only with
  // all 256 calls open at once.
  ASSERT_TRUE(run_until([&] { std::lock_guard<std::mutex> hold(mutex_); return held_.size() == kInFlight; },
                        "every call held", [&] { return std::to_string(held_.size()) + " calls held"; }));
  // Moved out without the lock: every call the page started has arrived by now, so the router has
  // nothing more to push.
  std::vector<shell::Invocation> calls = std::move(held_);
  // The fixed seed gives the same shuffled order on each run with the same standard library, so a
  // failure can be repeated.
  std::shuffle(calls.begin(), calls.end(), std::mt19937(7));
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t) {
    answerers.emplace_back([&calls, t] {
      // Thread t takes the elements t, t + 4, t + 8 and so on; thread 1 answers 1, 5, up to 253.
      // No element is shared, so the threads need no lock among themselves.
      for (std::size_t i = t; i < calls.size(); i += 4) {
        // Sends back the call's own number, which lets an answer delivered to the wrong promise be
        // noticed.
        calls[i].responder.ok(Json{{"answer", std::get<Json>(calls[i].payload)["n"]}});
      }
    });
  }
  // The threads use calls by reference, so they must be finished before it goes out of scope.
  for (auto& t : answerers) t.join();
  Json results;
  // Promise.all fills window.results only when every call has succeeded. A single missing or
  // refused answer leaves it null and the wait fails.
  ASSERT_TRUE(run_until([&] { results = main->run("return window.results;"); return results.is_array(); },
                        "every answer", [&] { return results.dump(); }));
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kInFlight));
  // Promise.all keeps the order in which the calls were made, whatever order they were answered
  // in, so position i must hold the number i.
  for (int i = 0; i < kInFlight; ++i) EXPECT_EQ(results[i], Json({{"answer", i}})) << i;
}

// While the UI thread is busy outside the loop, a worker could take the main context itself;
// its answer must still wait in the UI thread's queue behind what was posted before it.
TEST_F(BridgeCallTest, AnAnswerFromAnotherThreadIsQueuedForTheUiThread) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // The script returns null at once instead of the promise, because the call stays open until the
  // worker answers it further down.
  main->run("window.order = []; desktopBridge.core.invoke('start_desktop_auth', {})"
            ".then(function () { window.order.push('answer'); }); return null;");
  ASSERT_TRUE(run_until([&] { std::lock_guard<std::mutex> hold(mutex_); return held_.size() == 1; }, "the held call"));
  std::vector<shell::Invocation> calls = std::move(held_);
  WebKitWebView* view = main->view();
  // Queued from the test's own thread, which does not run the loop again until the wait below. The
  // script is therefore still pending when the worker answers.
  base::Runtime::global().post_ui([view] {
    webkit_web_view_evaluate_javascript(view, "window.order.push('posted before')", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  // Joining at once keeps the UI thread outside its loop for the whole of the worker's answer. Had
  // the worker delivered it directly, "answer" could come before the posted script.
  std::thread([&] { calls[0].responder.ok(nullptr); }).join();
  Json order;
  // Waits for both entries before the order is judged, so a slow second one is not taken for a
  // missing one.
  ASSERT_TRUE(run_until([&] { order = main->run("return window.order;"); return order.size() == 2; },
                        "the answer and the posted script", [&] { return order.dump(); }));
  EXPECT_EQ(order, Json({"posted before", "answer"}));
}

TEST_F(BridgeCallTest, AnswersForADocumentThatIsGoneAreHarmless) {
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(local_url()));
  // Returns null so that run() does not wait for a promise that is still open when the page goes
  // away.
  main->run("desktopBridge.core.invoke('start_desktop_auth', { n: 1 }); return null;");
  ASSERT_TRUE(run_until([&] { std::lock_guard<std::mutex> hold(mutex_); return held_.size() == 1; }, "the held call"));
  // Replaces the document while its call is held, so the responder now outlives the page that is
  // waiting for it.
  ASSERT_TRUE(main->load(server_.url("/page")));
  std::vector<shell::Invocation> calls = std::move(held_);
  // Answered from another thread, so the answer also has to travel to the UI thread before it can
  // find its document gone.
  std::thread([&] { calls[0].responder.ok("late"); }).join();
  // The late answer went to the old document; the new one calls as usual.
  expect_calls(*main, {{"desktop_update_status", "{}", ok({{"label", "main"}, {"payload", Json::object()}})}});
}

}  // namespace
}  // namespace quarn::bridge::testing
