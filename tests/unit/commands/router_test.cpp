/*
 * Drives the command router with fake windows and answer boxes, checking which names it takes, how
 * it reads and refuses arguments, and when each answer reaches the page. The fixture starts from
 * the build's own rows, swaps most bodies for recorders, and gives the router a spawner that only
 * queues, so a test decides when asynchronous work runs. A call goes from send through dispatch,
 * then straight to a body or into the queue, and ends in its box, whose count tells how many
 * answers came. Some tests put the real rows back, and two let the application's runtime run the
 * tasks on other threads.
 */
#include "commands/router.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "commands/auth_state.hpp"
#include "fakes.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/state.hpp"
#include "updates/commands.hpp"
#include "updates/update_state.hpp"

namespace quarn::commands {

using command_interface::answer;
using command_interface::answer_later;
using command_interface::ArgKind;
using command_interface::CommandArgs;
using command_interface::CommandRow;
namespace {

using base::Json;
using shell::Answer;

// Fake bodies that log what they were given and answer what the test sets.
struct Fakes {
  struct Call {
    std::string body;
    Json inputs;
    std::string window;
  };
  std::vector<Call> calls;
  // Looked up when the body runs, not when the call is sent, so a test has to fill this in before
  // the queue is run.
  std::map<std::string, base::Result<Json>> answers;  // per body; default null

  // Logs the call before looking up the answer, so a body set to fail still shows in calls. The
  // stored answer is copied out and stays in place for later calls of the same body; a null window
  // is logged as an empty label.
  base::Result<Json> record(std::string body, Json inputs, const std::shared_ptr<shell::Window>& w = nullptr) {
    calls.push_back({body, std::move(inputs), w ? w->label() : ""});
    auto it = answers.find(body);
    return it == answers.end() ? base::Result<Json>(nullptr) : it->second;
  }
  base::Status status_of(base::Result<Json> r) {
    if (!r) return base::fail(r.error());
    return {};
  }

  // The rows this build carries, each body but the ones that answer from state alone a
  // recorder of the arguments its row read, by key.
  std::vector<CommandRow> rows() {
    // Starting from the real table keeps the names and argument specs under test as the build has
    // them; only the body of a row is replaced.
    auto rows = command_rows();
    for (auto& row : rows) {
      std::string name(row.name);
      // These two keep their own bodies, so their calls never show up in calls and setting an
      // answer for them has no effect.
      if (name == "desktop_update_status" || name == "desktop_notification_settings") continue;
      // Owned copies of the keys, in row order: position i here is argument i of the row, which
      // lets the body read by index and log by key. The lambda can then carry them along wherever
      // the row is moved.
      std::vector<std::string> keys;
      for (const auto& spec : row.args) keys.emplace_back(spec.key);
      // The body holds a pointer to this object, so the Fakes must stay in place for as long as a
      // router built from these rows can run.
      row.body = [this, name, keys](shell::App&, shell::Invocation& call, CommandArgs& args) {
        Json inputs = Json::object();
        // An optional argument the page left out is logged as null rather than skipped:
        // desktop_window_ready with an empty object logs {"background": null}.
        for (std::size_t i = 0; i < keys.size(); ++i) inputs[keys[i]] = args.json(i);
        auto result = record(name, std::move(inputs), call.window);
        // These two answer with a status instead of the recorded value, so a test can only set an
        // error for them; a success value put in answers is not sent.
        if (name == "desktop_update_download" || name == "desktop_update_install") {
          if (!result) return call.responder.err(result.error());
          const auto phase = name == "desktop_update_download" ? updates::Phase::Downloading : updates::Phase::Installing;
          // Download reports 5 of 10 and install 10 of 10, so the two answers differ in progress
          // as well as in phase.
          const std::uint64_t done = phase == updates::Phase::Downloading ? 5 : 10;
          call.responder.ok(shell::AnswerValue::from_text(updates::status_text({phase, "1.2.3", done, 10, std::nullopt})));
        } else if (name == "local_runner_choose_project") {
          // Goes through the deferred answer function but calls it at once, so the answer is there
          // before the body returns. The test that holds the function back installs a body of its
          // own.
          answer_later(call)(std::move(result));
        } else {
          answer(call, std::move(result));
        }
      };
    }
    return rows;
  }
};

// The body is moved into the row that matches, so a name must stand in the table once. A name that
// matches no row leaves the table as it was, without a failure.
void replace_body(std::vector<CommandRow>& rows, std::string_view name, CommandRow::Body body) {
  for (auto& row : rows) {
    if (row.name == name) row.body = std::move(body);
  }
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : platform_(std::make_shared<test::FakePlatform>()), app_(platform_) {
    // The states are registered before a command is sent, since bodies fetch them from the app by
    // type; desktop_update_status, for one, reads the DesktopUpdateState.
    app_.manage(std::make_shared<AuthState>());
    app_.manage(std::make_shared<updates::DesktopUpdateState>());
    app_.manage(std::make_shared<local_runner::LocalRunnerState>(clock_));
    main_ = platform_->add("main", "https://staging.quarn.app/desktop");
    // Assigned in the constructor body, when fakes_ and queued_ already exist, because the rows
    // point at the first and the spawner pushes to the second.
    router_ = Router(fakes_.rows(), queue());
  }

  // A spawner that runs nothing itself. Tasks wait in order of arrival until run_queued, all on
  // the test's thread, so there is no timing to depend on.
  TaskSpawner queue() {
    return [this](std::function<void()> job) { queued_.push_back(std::move(job)); };
  }

  // What is known when dispatch returns. The box is shared with the responder, so an answer that
  // comes later, from a queued task or a held function, still lands where the test can see it.
  struct Sent {
    bool routed;
    std::shared_ptr<test::AnswerBox> box;
  };

  Sent send(std::string command, shell::Payload payload) {
    auto box = std::make_shared<test::AnswerBox>();
    shell::Invocation call{std::move(command), std::move(payload), main_, box->responder()};
    bool routed = router_.dispatch(app_, call);
    // The responder is looked at only after a refusal. An accepted asynchronous call has to
    // outlive this function's local, so its responder may already belong to the task.
    if (!routed) {
      EXPECT_FALSE(call.responder.answered()) << "a refused name must stay for the bridge to answer";
    }
    return {routed, box};
  }

  void run_queued() {
    while (!queued_.empty()) {
      // The job is taken off the queue before it runs, so a job that queues another does not
      // disturb the one in progress; the loop then picks up the new one too.
      auto job = std::move(queued_.front());
      queued_.pop_front();
      job();
    }
  }

  // Sends and lets any task run; the one answer.
  shell::Answer call(std::string command, shell::Payload payload) {
    auto sent = send(std::move(command), std::move(payload));
    EXPECT_TRUE(sent.routed);
    run_queued();
    EXPECT_EQ(sent.box->count(), 1u);
    // A wait of zero is enough, because the queue was emptied on this thread and the answer is
    // either there or will not come.
    auto a = sent.box->wait(std::chrono::seconds(0));
    // Without an answer the caller gets an error value to compare, so the test fails on the
    // comparison instead of reading an empty optional.
    return a ? *a : shell::Answer(std::unexpected("no answer"));
  }

  base::ManualClock clock_;  // the runner state's; the router never reads it
  std::shared_ptr<test::FakePlatform> platform_;
  shell::App app_;
  std::shared_ptr<test::FakeWindow> main_;
  // Declared before router_ and so destroyed after it, which keeps the pointer inside the recorder
  // bodies valid for the router's whole life.
  Fakes fakes_;
  Router router_;
  std::deque<std::function<void()>> queued_;
};

// The eight names here and the fourteen in kAsync make up the twenty-two. Which list a name is in
// decides what is expected of it: an answer before dispatch returns, or one queued task and an
// answer from that.
const char* const kSync[] = {"open_external", "open_child_window", "start_desktop_auth", "desktop_window_ready",
                             "desktop_update_status", "desktop_update_download", "desktop_update_install",
                             "desktop_notification_settings"};
const char* const kAsync[] = {
    "desktop_notification_permission", "desktop_notification_send", "local_runner_status", "local_runner_connect",
    "local_runner_prepare", "local_runner_disconnect", "local_runner_login", "local_runner_wake",
    "local_runner_interrupt", "local_runner_usage", "local_runner_review", "local_runner_env_files",
    "local_runner_project_branches", "local_runner_choose_project"};

TEST_F(RouterTest, RoutesExactlyTheTwentyTwoNames) {
  for (const char* name : kSync) {
    SCOPED_TRACE(name);
    // The payload is empty, so commands with required arguments answer with an argument error.
    // That still counts as one answer, and routing and timing are all this test looks at.
    auto sent = send(name, Json::object());
    EXPECT_TRUE(sent.routed);
    EXPECT_EQ(sent.box->count(), 1u) << "a synchronous command answers before dispatch returns";
    EXPECT_TRUE(queued_.empty());
  }
  for (const char* name : kAsync) {
    SCOPED_TRACE(name);
    auto sent = send(name, Json::object());
    EXPECT_TRUE(sent.routed);
    EXPECT_EQ(sent.box->count(), 0u) << "an asynchronous command answers from its task";
    // Exactly one task per command, checked before the queue is drained, since afterwards it is
    // empty however many there were.
    ASSERT_EQ(queued_.size(), 1u);
    run_queued();
    EXPECT_EQ(sent.box->count(), 1u);
  }
  // Near misses, showing that the whole name must match byte for byte: other case, a trailing
  // space, the empty name, a bare prefix, one letter short, one letter too many, and a
  // plugin-style name.
  for (const char* name : {"Open_external", "OPEN_EXTERNAL", "open_external ", "", "open", "local_runner_statu",
                           "plugin:opener|open_url", "desktop_notification_settingss"}) {
    SCOPED_TRACE(name);
    auto sent = send(name, Json::object());
    EXPECT_FALSE(sent.routed);
    EXPECT_TRUE(queued_.empty());
  }
}

TEST_F(RouterTest, SynchronousArgumentFailuresStopTheBody) {
  struct Case {
    const char* command;
    shell::Payload payload;
    const char* error;
  };
  // One case for each way of failing: key missing, wrong type, null where text is required, and a
  // raw bytes payload, which has no keys to look in. The part before the second colon names the
  // argument and the command, the rest gives the reason.
  const Case cases[] = {
      {"open_external", Json::object(),
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", Json{{"url", 5}},
       "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
      {"open_child_window", Json{{"path", nullptr}},
       "invalid args `path` for command `open_child_window`: invalid type: null, expected a string"},
      {"desktop_window_ready", shell::Bytes{"x"},
       "invalid args `background` for command `desktop_window_ready`: command desktop_window_ready expected a value "
       "for key background but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.payload);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  // One check after the loop covers each case, because the fixture is built anew for the test and
  // the log is not cleared in between.
  EXPECT_TRUE(fakes_.calls.empty());
}

TEST_F(RouterTest, SynchronousBodiesGetTheirInputs) {
  // The extra key is dropped: the body is given only what its row lists, so calls[0] holds url and
  // no other.
  EXPECT_EQ(call("open_external", Json{{"url", "https://x.test"}, {"other", 1}}), Answer(nullptr));
  EXPECT_EQ(call("open_child_window", Json{{"path", "/tasks/7"}}), Answer(nullptr));
  EXPECT_EQ(call("desktop_window_ready", Json::object()), Answer(nullptr));
  EXPECT_EQ(call("desktop_window_ready", Json{{"background", nullptr}}), Answer(nullptr));
  EXPECT_EQ(call("desktop_window_ready", Json{{"background", "#1e1e1e"}}), Answer(nullptr));
  ASSERT_EQ(fakes_.calls.size(), 5u);
  EXPECT_EQ(fakes_.calls[0].inputs, (Json{{"url", "https://x.test"}}));
  EXPECT_EQ(fakes_.calls[1].inputs, (Json{{"path", "/tasks/7"}}));
  // An absent background and an explicit null look the same to the body, here and in the next
  // entry.
  EXPECT_EQ(fakes_.calls[2].inputs, (Json{{"background", nullptr}}));
  EXPECT_EQ(fakes_.calls[3].inputs, (Json{{"background", nullptr}}));
  EXPECT_EQ(fakes_.calls[4].inputs, (Json{{"background", "#1e1e1e"}}));
  EXPECT_EQ(fakes_.calls[4].window, "main");
}

TEST_F(RouterTest, CommandsWithoutArgumentsIgnoreThePayload) {
  const base::OrderedJson idle = base::OrderedJson::parse(R"({"phase":"idle","version":null,"downloaded":0,"total":null,"error":null})");
  const base::OrderedJson downloading =
      base::OrderedJson::parse(R"({"phase":"downloading","version":"1.2.3","downloaded":5,"total":10,"error":null})");
  // An object, bytes that are not UTF-8, a bare number and an object with a key of the wrong type.
  // A row without arguments never looks at the payload, so none of these may turn into an argument
  // error.
  for (shell::Payload payload : {shell::Payload(Json::object()), shell::Payload(shell::Bytes{"\xff"}),
                                 shell::Payload(Json(42)), shell::Payload(Json{{"url", 5}})}) {
    // Still idle on the later passes, because the faked download answers 5 of 10 without changing
    // the state.
    EXPECT_EQ(call("desktop_update_status", payload), Answer(idle));
    EXPECT_EQ(call("desktop_update_download", payload), Answer(downloading));
    EXPECT_EQ(call("start_desktop_auth", payload), Answer(nullptr));
    auto settings = call("desktop_notification_settings", payload);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), "Open your system notification settings to allow notifications.");
  }
}

TEST_F(RouterTest, UpdateStatusIsCopiedFromTheState) {
  {
    // The inner block gives the lock back before the call, because the status body reads the same
    // guarded value on this same thread.
    auto pending = app_.state<updates::DesktopUpdateState>().pending_update.lock();
    // A ready update can carry an older error text; the answer has to show both and not drop one
    // for the sake of the other.
    pending->update_status = {updates::Phase::Ready, "1.4.30", 100, 100, "earlier failure"};
  }
  auto got = call("desktop_update_status", Json::object());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->text(),
            R"({"phase":"ready","version":"1.4.30","downloaded":100,"total":100,"error":"earlier failure"})");
}

// The status is written as text directly: it must say what the status value itself says, byte
// for byte, whatever the texts in it hold.
TEST_F(RouterTest, UpdateStatusTextMatchesTheStatusValue) {
  using updates::Phase;
  // Values that direct text writing could get wrong: unset optionals, the largest 64-bit count
  // (2^64 - 1, which a signed or floating type would change), quotes, backslashes and control
  // characters, and bytes that are not UTF-8. The explicit length 12 keeps the zero byte inside
  // the text, where a plain literal would end after "nul".
  const std::vector<updates::UpdateStatus> statuses = {
      {},
      {Phase::Available, "1.2.3", 0, std::nullopt, std::nullopt},
      {Phase::Downloading, "1.2.3", 18446744073709551615u, 18446744073709551615u, std::nullopt},
      {Phase::Installing, "v\"q\"\\ \u00e9\t\x01", 7, 9, std::string("line\nnul\0end", 12)},
      {Phase::Idle, std::nullopt, 0, std::nullopt, "bad utf-8: \xff\xc3("},
  };
  for (const auto& status : statuses) {
    {
      auto pending = app_.state<updates::DesktopUpdateState>().pending_update.lock();
      pending->update_status = status;
    }
    auto got = call("desktop_update_status", Json::object());
    ASSERT_TRUE(got.has_value()) << got.error();
    // The expected text comes from the general serialiser, so this checks that the two agree; the
    // test before it pins the layout itself.
    EXPECT_EQ(got->text(), base::to_json_text(updates::to_json(status)));
  }
}

TEST_F(RouterTest, BodyErrorsReachThePageUnchanged) {
  fakes_.answers["open_child_window"] = base::fail("path must be app-relative");
  fakes_.answers["local_runner_status"] = base::fail("Invalid workspace");
  fakes_.answers["desktop_update_install"] = base::fail("Download the update first");
  // A success value in between the errors, to show that structured results pass through as they
  // are too.
  fakes_.answers["local_runner_usage"] = Json{{"b", {1, 2}}, {"a", "x"}};
  EXPECT_EQ(call("open_child_window", Json{{"path", "x"}}), Answer(std::unexpected("path must be app-relative")));
  EXPECT_EQ(call("local_runner_status", Json{{"workspaceId", "w"}}), Answer(std::unexpected("Invalid workspace")));
  EXPECT_EQ(call("desktop_update_install", Json::object()), Answer(std::unexpected("Download the update first")));
  // The request is sent as null because the row accepts null but refuses a payload without the
  // key.
  EXPECT_EQ(call("local_runner_usage", Json{{"workspaceId", "w"}, {"request", nullptr}}),
            Answer(Json{{"b", {1, 2}}, {"a", "x"}}));
}

// Every asynchronous body with every input set, so a swapped or dropped argument shows.
TEST_F(RouterTest, AsynchronousBodiesGetTheirInputs) {
  const char* ws = "0f0e0d0c-0b0a-0908-0706-050403020100";
  struct Case {
    const char* command;
    Json payload;
  };
  const Case cases[] = {
      {"desktop_notification_permission", {{"request", false}}},
      {"desktop_notification_send", {{"title", "T"}, {"body", "B"}, {"taskPath", "/tasks/7"}}},
      {"local_runner_status", {{"workspaceId", ws}, {"environmentId", "env"}}},
      {"local_runner_connect", {{"workspaceId", ws}, {"environmentId", "env"}, {"code", "c0de"}}},
      {"local_runner_prepare", {{"workspaceId", ws}, {"environmentId", "env"}}},
      {"local_runner_disconnect", {{"workspaceId", ws}}},
      {"local_runner_login", {{"workspaceId", ws}, {"environmentId", "env"}, {"provider", "p"}}},
      {"local_runner_wake", {{"workspaceId", ws}, {"environmentId", "env"}}},
      {"local_runner_interrupt", {{"workspaceId", ws}, {"environmentId", "env"}, {"jobId", "j"}}},
      {"local_runner_usage", {{"workspaceId", ws}, {"environmentId", "env"}, {"request", {{"k", {1}}}}}},
      {"local_runner_review", {{"workspaceId", ws}, {"environmentId", "env"}, {"request", "r"}}},
      {"local_runner_env_files", {{"workspaceId", ws}, {"environmentId", "env"}, {"repositoryId", "repo"}, {"file", "f"}}},
      {"local_runner_project_branches", {{"workspaceId", ws}, {"environmentId", "env"}}},
      {"local_runner_choose_project",
       {{"workspaceId", ws},
        {"selection", "sel"},
        {"selectOnly", true},
        {"folderIndexes", {2, 0}},
        {"name", "n"},
        {"environmentId", "env"},
        {"loadOnly", false},
        {"scratch", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Cleared for each case so that entry 0 is the call just made.
    fakes_.calls.clear();
    EXPECT_EQ(call(c.command, c.payload), Answer(nullptr));
    ASSERT_EQ(fakes_.calls.size(), 1u);
    EXPECT_EQ(fakes_.calls[0].body, c.command);
    // The whole object is compared, so a payload here has to name each argument of its row: one
    // left out would be logged as null and no longer match.
    EXPECT_EQ(fakes_.calls[0].inputs, c.payload);
    if (std::string_view(c.command).starts_with("local_runner_")) {
      EXPECT_EQ(fakes_.calls[0].window, "main");
    }
  }
}

TEST_F(RouterTest, AsynchronousCommandsReadNothingBeforeTheirTask) {
  // A bytes payload fails as soon as the first argument is read. No answer after dispatch
  // therefore means that nothing was read yet; the error appears once the task runs.
  auto sent = send("local_runner_status", shell::Bytes{"raw"});
  EXPECT_TRUE(sent.routed);
  EXPECT_EQ(sent.box->count(), 0u);
  run_queued();
  auto answer = sent.box->wait(std::chrono::seconds(0));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(),
            "invalid args `workspaceId` for command `local_runner_status`: command local_runner_status expected a value "
            "for key workspaceId but the IPC call used a bytes payload");
  EXPECT_TRUE(fakes_.calls.empty());
}

TEST_F(RouterTest, AsynchronousArgumentRules) {
  struct Case {
    const char* command;
    Json payload;
    const char* error;  // nullptr: the body runs
  };
  // Whether a key may be absent and whether it may be null are separate rules: environmentId may
  // be either for local_runner_status, but must be text for local_runner_project_branches. In
  // folderIndexes [1, -2] the first number is fine, yet the second makes the whole argument fail.
  // With scratch 1 and selection 2 both wrong, selection is reported although the payload writes
  // scratch first, so the payload's order does not matter.
  const Case cases[] = {
      {"local_runner_status", Json::object(),
       "invalid args `workspaceId` for command `local_runner_status`: command local_runner_status missing required "
       "key workspaceId"},
      {"local_runner_status", {{"workspaceId", "w"}}, nullptr},
      {"local_runner_status", {{"workspaceId", "w"}, {"environmentId", nullptr}}, nullptr},
      {"local_runner_env_files", {{"workspaceId", "w"}},
       "invalid args `environmentId` for command `local_runner_env_files`: command local_runner_env_files missing "
       "required key environmentId"},
      {"local_runner_project_branches", {{"workspaceId", "w"}, {"environmentId", nullptr}},
       "invalid args `environmentId` for command `local_runner_project_branches`: invalid type: null, expected a string"},
      {"local_runner_usage", {{"workspaceId", "w"}},
       "invalid args `request` for command `local_runner_usage`: command local_runner_usage missing required key request"},
      {"local_runner_choose_project", {{"workspaceId", "w"}, {"folderIndexes", {1, -2}}},
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: integer `-2`, expected u64"},
      // The first failing argument in reading order is the one reported.
      {"local_runner_choose_project", {{"scratch", 1}, {"selection", 2}},
       "invalid args `workspaceId` for command `local_runner_choose_project`: command local_runner_choose_project "
       "missing required key workspaceId"},
      {"local_runner_choose_project", {{"workspaceId", "w"}, {"scratch", 1}, {"selection", 2}},
       "invalid args `selection` for command `local_runner_choose_project`: invalid type: integer `2`, expected a "
       "string"},
      {"local_runner_connect", {{"workspaceId", "w"}, {"environmentId", 3}},
       "invalid args `environmentId` for command `local_runner_connect`: invalid type: integer `3`, expected a string"},
      {"desktop_notification_send", {{"title", "t"}, {"taskPath", 1}},
       "invalid args `body` for command `desktop_notification_send`: command desktop_notification_send missing "
       "required key body"},
      {"desktop_notification_permission", {{"request", "yes"}},
       "invalid args `request` for command `desktop_notification_permission`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    // The payload is part of the trace because several cases share a command.
    SCOPED_TRACE(c.command + (" " + c.payload.dump()));
    fakes_.calls.clear();
    auto answer = call(c.command, c.payload);
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_TRUE(fakes_.calls.empty());
    } else {
      EXPECT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(fakes_.calls.size(), 1u);
    }
  }
}

TEST_F(RouterTest, CallsInFlightEachGetTheirOwnAnswer) {
  fakes_.answers.clear();
  auto first = send("local_runner_status", Json{{"workspaceId", "first"}});
  auto second = send("local_runner_status", Json{{"workspaceId", "second"}});
  ASSERT_EQ(queued_.size(), 2u);
  // Finish in the other order.
  auto later = std::move(queued_.front());
  // The first task is now held outside the queue, so run_queued finishes only the second, and the
  // first runs after it.
  queued_.pop_front();
  run_queued();
  later();
  ASSERT_EQ(fakes_.calls.size(), 2u);
  // The log follows the order of running, so the workspace sent second stands first; each task
  // kept its own payload while it waited.
  EXPECT_EQ(fakes_.calls[0].inputs["workspaceId"], "second");
  EXPECT_EQ(fakes_.calls[1].inputs["workspaceId"], "first");
  EXPECT_EQ(first.box->count(), 1u);
  EXPECT_EQ(second.box->count(), 1u);
}

// The project-folder body answers when it is done, which may be after its task has ended (a
// folder picker is open meanwhile); a body that lets go of its answer still answers the page.
TEST_F(RouterTest, ChooseProjectAnswersWhenItsBodyIsDoneNotWhenItsTaskEnds) {
  local_runner::Done held;
  auto rows = fakes_.rows();
  replace_body(rows, "local_runner_choose_project",
               [&held](shell::App&, shell::Invocation& call, CommandArgs&) { held = answer_later(call); });
  // The new router uses the same queue, so send and run_queued work on it as before.
  router_ = Router(std::move(rows), queue());
  const Json payload{{"workspaceId", "w"}, {"selectOnly", true}};

  auto later = send("local_runner_choose_project", payload);
  run_queued();
  EXPECT_EQ(later.box->count(), 0u) << "answered before the body was done";
  ASSERT_TRUE(held);
  held(Json{{"folders", {"/a"}}});
  // Only the first use of the function answers: the count stays at one and the box keeps the
  // folders.
  held(Json("a second answer"));
  EXPECT_EQ(later.box->count(), 1u);
  EXPECT_EQ(later.box->wait(std::chrono::seconds(0)), std::optional<Answer>(Json{{"folders", {"/a"}}}));

  auto dropped = send("local_runner_choose_project", payload);
  run_queued();
  EXPECT_EQ(dropped.box->count(), 0u);
  // Clearing the variable destroys the last holder of the answer function, and that is what sends
  // the error. It happens on this thread, so a wait of zero will do.
  held = nullptr;
  EXPECT_EQ(dropped.box->wait(std::chrono::seconds(0)),
            std::optional<Answer>(std::unexpected("the command ended without an answer")));
}

// What this build answers before the later subsystems land.
TEST_F(RouterTest, PendingBodiesSaySo) {
  // The real rows with no recorders, so these texts come from the build's own bodies, run against
  // a state in which no update was found.
  router_ = Router(command_rows(), queue());
  auto download = call("desktop_update_download", Json::object());
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error(), "No update is available");
  auto install = call("desktop_update_install", Json::object());
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), "No update is available");
  EXPECT_EQ(call("desktop_update_status", Json::object()),
            Answer(base::OrderedJson::parse(R"({"phase":"idle","version":null,"downloaded":0,"total":null,"error":null})")));
}

// The application's handler hands asynchronous commands to the runtime's workers.
TEST_F(RouterTest, ApplicationHandlerAnswersAsynchronousCommandsFromAWorker) {
  auto box = std::make_shared<test::AnswerBox>();
  std::thread::id answered_on;
  shell::Responder responder([&, box](shell::Answer a) {
    // Written before the box is answered and read only after the box's wait has returned. The
    // variable is captured by reference, so the test must not leave before the answer has come.
    answered_on = std::this_thread::get_id();
    box->responder().respond(std::move(a));
  });
  shell::Invocation call{"local_runner_status", Json{{"workspaceId", "w"}}, main_, std::move(responder)};
  // Goes through the application's handler and not through router_, so neither the recorders nor
  // the test's queue take part.
  ASSERT_TRUE(dispatch_command(app_, call));
  auto answer = box->wait();
  ASSERT_TRUE(answer) << "no answer from the runtime";
  // The runner's own body: its caller check refuses the malformed workspace id.
  EXPECT_EQ(answer->error(), "Invalid workspace");
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

// The runner's own rows hand the workspace to the bodies as the workspace: with a malformed one
// and every other text well formed, each body's workspace check is what answers.
TEST_F(RouterTest, RunnerRowsHandTheWorkspaceToTheBodiesAsTheWorkspace) {
  router_ = Router(command_rows(), queue());
  const char* well_formed = "0f0e0d0c-0b0a-0908-0706-050403020100";
  for (const auto& row : local_runner::command_rows()) {
    SCOPED_TRACE(std::string(row.name));
    Json payload = Json::object();
    for (const auto& spec : row.args) {
      // Required texts get a valid value, and arguments of kind Any get null, since their key has
      // to be present. Arguments of other kinds are left out of the payload.
      if (spec.kind == ArgKind::Text) payload[std::string(spec.key)] = well_formed;
      if (spec.kind == ArgKind::Any) payload[std::string(spec.key)] = nullptr;
    }
    // Set after the loop, so that it replaces any well-formed text the loop stored under this key.
    payload["workspaceId"] = "w";
    auto answer = call(std::string(row.name), payload);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Invalid workspace");
  }
}

// Linux lists one entry in this directory for each thread of the process, so counting entries
// counts threads at that moment.
std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of runner calls, each held by its runner, takes a bounded number of threads and
// queues the rest; a notification sent meanwhile is answered at once, and once the runners let
// go every call is answered exactly once.
TEST_F(RouterTest, ARunnerBurstIsBoundedAndLeavesOtherCommandsTheirThreads) {
  // A gate that holds runner bodies until the test opens it. The flag is tested under the mutex,
  // so a body that arrives after the release passes straight through, and the 30 second limit
  // keeps a failed test from blocking its threads for good.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void wait() {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
  };
  auto held = std::make_shared<Held>();
  auto rows = fakes_.rows();
  for (const char* command : {"local_runner_status", "local_runner_usage"}) {
    replace_body(rows, command, [held](shell::App&, shell::Invocation& call, CommandArgs& args) {
      held->wait();
      // Argument 0 is the workspace id, which differs for each call, so an answer delivered to the
      // wrong box would show.
      answer(call, args.json(0));
    });
  }
  replace_body(rows, "desktop_notification_send",
               [](shell::App&, shell::Invocation& call, CommandArgs&) { answer(call, base::Status{}); });
  router_ = Router(std::move(rows));  // the application's own runtime

  // The baseline is taken before the burst, so threads that already run do not count against the
  // limit.
  const std::size_t before = live_threads();
  std::vector<std::pair<std::string, std::shared_ptr<test::AnswerBox>>> burst;
  // 500 rounds of two commands make 1000 calls, with ids such as "local_runner_status0" and
  // "local_runner_usage0". The null request is there for the usage row, which requires the key;
  // the status row ignores it.
  for (int i = 0; i < 500; ++i) {
    for (const char* command : {"local_runner_status", "local_runner_usage"}) {
      std::string ws = std::string(command) + std::to_string(i);
      burst.emplace_back(ws, send(command, Json{{"workspaceId", ws}, {"request", nullptr}}).box);
    }
  }
  auto notified = send("desktop_notification_send", Json{{"title", "t"}, {"body", "b"}});
  EXPECT_EQ(notified.box->wait(), std::optional<Answer>(Answer(nullptr))) << "the notification waited for the burst";
  // Measured while the gate is still shut. One thread per held call would add about 1000, far
  // above the 100 allowed here.
  EXPECT_LT(live_threads(), before + 100) << "threads for the burst";

  {
    // The flag changes under the mutex, so a body between its test of the flag and its sleep
    // cannot miss the notification.
    std::lock_guard lock(held->mutex);
    held->released = true;
  }
  held->changed.notify_all();
  for (auto& [ws, box] : burst) {
    EXPECT_EQ(box->wait(), std::optional<Answer>(Answer(Json(ws))));
  }
  base::Runtime::global().drain();
  // Counted after the drain rather than in the loop above, so that a second answer sent late would
  // show up as well.
  for (auto& [ws, box] : burst) EXPECT_EQ(box->count(), 1u) << ws;
}

}  // namespace
}  // namespace quarn::commands
