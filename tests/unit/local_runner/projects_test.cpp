/*
 * Drives local_runner_choose_project through its modes: picking folders, loading them from the
 * connection record, configuring a project from a stored selection, and setting up scratch.
 * Picking and loading store the folders under a token, and a later call with that token sends them
 * to the runner. The fixture's choose() makes one call, waits for its answer, drains the runtime
 * and checks that no second answer came. Tests then compare the answer, with its token masked, and
 * the JSON that the runner received on stdin. Two fake pickers stand in for the dialog, one
 * answering from a script and one staying open until told.
 */
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "local_runner/commands.hpp"
#include "command_world.hpp"
#include "hostile_files.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::kWorkspace;

constexpr char kOtherWorkspace[] = "0a1b2c3d-0000-4000-8000-0000000000ff";

// Answers each call with the next scripted outcome (a cancel once the script is used up), from a
// thread of its own, as a dialog on the UI thread would.
class ScriptedPicker : public shell::FolderPicker {
 public:
  // Destroying a thread that is still joinable would terminate the program. The vector is read
  // without the mutex, so no call to pick_folders may be running by now.
  ~ScriptedPicker() override {
    for (auto& thread : threads_) thread.join();
  }
  void then(base::Result<shell::ChosenFolders> outcome) {
    std::lock_guard<std::mutex> hold(mutex_);
    script_.push_back(std::move(outcome));
  }
  // The title is recorded even when the script is used up, so titles() counts the pickers opened
  // and not the outcomes consumed.
  void pick_folders(const std::string& title, Done done) override {
    std::lock_guard<std::mutex> hold(mutex_);
    titles_.push_back(title);
    base::Result<shell::ChosenFolders> outcome = shell::ChosenFolders();
    if (!script_.empty()) {
      outcome = std::move(script_.front());
      script_.pop_front();
    }
    // The new thread does not take the mutex, so done may call back into this picker without
    // deadlock.
    threads_.emplace_back([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
  }
  std::vector<std::string> titles() {
    std::lock_guard<std::mutex> hold(mutex_);
    return titles_;
  }

 private:
  std::mutex mutex_;
  std::deque<base::Result<shell::ChosenFolders>> script_;
  std::vector<std::string> titles_;
  std::vector<std::thread> threads_;
};

// Keeps every picker open until the test closes it.
class HoldingPicker : public shell::FolderPicker {
 public:
  // Storing the callback and returning at once is what leaves the calling thread free while the
  // picker counts as open.
  void pick_folders(const std::string&, Done done) override {
    std::lock_guard<std::mutex> hold(mutex_);
    open_.push_back(std::move(done));
  }
  // Counts the pickers opened so far, closed ones included: close() empties an entry but keeps its
  // place, so indexes stay valid.
  std::size_t open() {
    std::lock_guard<std::mutex> hold(mutex_);
    return open_.size();
  }
  void close_all() {
    // open() releases the mutex before close() takes it, as a std::mutex cannot be locked twice by
    // one thread. Entries closed earlier are empty and are passed over.
    for (std::size_t i = 0; i < open(); ++i) close(i, shell::ChosenFolders());
  }
  // Answers the i-th picker opened, once.
  void close(std::size_t i, base::Result<shell::ChosenFolders> outcome) {
    Done done;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The callback is taken out under the lock and run after it is released, so it may use the
      // picker again. The null left behind makes a second close of the same entry do nothing.
      done = std::exchange(open_.at(i), nullptr);
    }
    if (done) done(std::move(outcome));
  }

 private:
  std::mutex mutex_;
  std::vector<Done> open_;
};

// Collects the answers a body gives; a second answer is a fault the test shows.
class Answers {
 public:
  Done receiver() {
    // The callback keeps a pointer to this object, which must therefore stay in place and outlive
    // any call that may still answer.
    return [this](base::Result<Json> answer) {
      std::lock_guard<std::mutex> hold(mutex_);
      answers_.push_back(std::move(answer));
    };
  }
  std::size_t count() { return seen().size(); }
  // The first answer once it came; an error saying so when none came in time.
  base::Result<Json> wait() {
    // A missing answer becomes an error value, so a call that never answers fails its test with a
    // message and does not hang it.
    if (!test::eventually([&] { return count() > 0; })) return base::fail("(no answer within the deadline)");
    return seen().front();
  }

 private:
  std::vector<base::Result<Json>> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_;
  }
  std::mutex mutex_;
  std::vector<base::Result<Json>> answers_;
};

// An empty list gives a choice of no folders, which differs from a default ChosenFolders(), the
// cancel.
shell::ChosenFolders folders_of(std::initializer_list<const char*> paths) {
  std::vector<fs::path> chosen;
  for (const char* path : paths) chosen.emplace_back(path);
  return chosen;
}

// A token is 64 lowercase hexadecimal digits. The type is tested first because get_ref throws on a
// value that is not a string.
bool is_token(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 64) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// An answer as one line with any selection token masked, so that no failure message shows one.
std::string shown(const base::Result<Json>& answer) {
  // Errors, null and answers without a selection are shown as they are; the masking is done on a
  // copy.
  if (!answer || !answer->is_object() || !answer->contains("selection")) return test::show(answer);
  Json masked = *answer;
  masked["selection"] = is_token(masked["selection"]) ? "<token>" : "<not a token>";
  return test::show(masked);
}

class Projects : public test::CommandWorld {
 protected:
  // The base class is set up first, since the picker is placed in its platform_ and connect()
  // relies on its state. The record starts with an empty project list, which the loading tests
  // replace.
  void SetUp() override {
    CommandWorld::SetUp();
    picker_ = std::make_shared<ScriptedPicker>();
    platform_->picker = picker_;
    dir_ = connect(kWorkspace, Json{{"projects", Json::array()}});
  }
  base::Result<Json> choose(ChooseProject choice, const std::string& workspace = kWorkspace) {
    Answers answers;
    local_runner_choose_project(app_, main_, *state_, workspace, std::move(choice), answers.receiver(), runtime_);
    auto answer = answers.wait();
    // Draining before the count gives a late second answer time to arrive. It also has to happen
    // before this returns, because the jobs may still hold a callback that points at the local
    // answers.
    runtime_.drain();
    EXPECT_EQ(answers.count(), 1u) << "a call answers exactly once";
    return answer;
  }
  // Opens the picker with `chosen` and answers the stored selection's token.
  std::string pick(std::initializer_list<const char*> chosen, OptText selection = std::nullopt,
                   std::optional<std::vector<std::uint64_t>> indexes = std::nullopt) {
    // The outcome must be queued before the call, as a picker with an empty script answers with a
    // cancel.
    picker_->then(folders_of(chosen));
    ChooseProject choice;
    choice.selection = std::move(selection);
    choice.select_only = true;
    choice.folder_indexes = std::move(indexes);
    auto answer = choose(std::move(choice));
    // A failed check is recorded and the test goes on, since an ASSERT cannot be used in a
    // function that returns a value; the caller then gets an empty token.
    EXPECT_TRUE(answer && is_token((*answer)["selection"])) << shown(answer);
    return answer ? (*answer)["selection"].get<std::string>() : std::string();
  }
  base::Result<Json> configure_with(const std::string& token, OptText name = std::nullopt,
                                    std::optional<std::vector<std::uint64_t>> indexes = std::nullopt) {
    // With a selection and neither select_only nor load_only, the call configures the project
    // straight away and opens no picker.
    ChooseProject choice;
    choice.selection = token;
    choice.name = std::move(name);
    choice.folder_indexes = std::move(indexes);
    return choose(std::move(choice));
  }
  // A picker call that adds to the selection of `token`.
  static ChooseProject adding_to(const std::string& token) {
    ChooseProject choice;
    choice.selection = token;
    choice.select_only = true;
    return choice;
  }
  // What configuring with `token` sends the runner.
  std::string configured_with(const std::string& token) {
    auto answer = configure_with(token);
    // On failure the error is returned, as the last input on record would belong to an earlier
    // call and could hide the failure.
    return answer ? last_configure_input() : "error " + answer.error();
  }
  // Reads the newest configure run in dir_, whichever call caused it. Callers need to know that
  // their own call succeeded before they trust it.
  std::string last_configure_input() {
    auto configured = runs(dir_, "configure");
    return configured.empty() ? std::string() : stdin_of(configured.back());
  }

  std::shared_ptr<ScriptedPicker> picker_;
  fs::path dir_;
  // Last, so that it ends first: its jobs reach everything above.
  base::Runtime runtime_{2};
};

TEST_F(Projects, PickedFoldersAreStoredUnderATokenThatConfiguresTheProject) {
  picker_->then(folders_of({"/src/app", "/src/lib"}));
  ChooseProject select;
  select.select_only = true;
  auto stored = choose(select);
  ASSERT_TRUE(stored) << shown(stored);
  EXPECT_EQ(picker_->titles(), (std::vector<std::string>{"Source folders"}));
  EXPECT_EQ(shown(stored), R"(value {"folders":["/src/app","/src/lib"],"name":null,"selection":"<token>"})");
  const std::string token = (*stored)["selection"];

  steer(dir_, Json{{"configure", {{"stdout", R"({"configured":"yes","id":7})"}}}});
  // The blanks around the name are dropped before it is sent, while the runner's own answer comes
  // back unchanged.
  auto configured = configure_with(token, "  My app  ");
  EXPECT_EQ(shown(configured), R"(value {"configured":"yes","id":7})");
  EXPECT_EQ(last_configure_input(), R"({"folders":["/src/app","/src/lib"],"name":"My app","type":"project"})");
  // The token is not consumed, and it travels in no runner's command line, environment or input.
  ASSERT_TRUE(configure_with(token));
  // Without a name the key is left out and not sent as null.
  EXPECT_EQ(last_configure_input(), R"({"folders":["/src/app","/src/lib"],"type":"project"})");
  for (const Json& run : runs(dir_, "configure")) {
    EXPECT_EQ(test::unhex(run["cmdlineHex"]).find(token), std::string::npos) << "the token is in a command line";
    EXPECT_EQ(test::unhex(run["environHex"]).find(token), std::string::npos) << "the token is in an environment";
    EXPECT_EQ(stdin_of(run).find(token), std::string::npos) << "the token is in the runner's input";
  }
  EXPECT_EQ(picker_->titles().size(), 1u) << "configuring opens no picker";
}

// While pickers are open no thread waits for them and no lock is held: more calls than the
// runtime has workers have their pickers open at once, every job of the runtime has ended, and
// calls that take the setup lock or the selections lock answer meanwhile.
TEST_F(Projects, OpenPickersHoldNoThreadAndNoLock) {
  // This selection is stored while the scripted picker is still in place, since the holding one
  // would leave the call unanswered.
  const std::string stored = pick({"/stored"});
  auto holding = std::make_shared<HoldingPicker>();
  platform_->picker = holding;
  // Whatever happens below, no picker stays open past the runtime its answers go to.
  struct CloseAll {
    HoldingPicker& picker;
    ~CloseAll() { picker.close_all(); }
  } close_all{*holding};

  constexpr std::size_t kCalls = 5;  // the runtime has 2 workers
  std::vector<std::string> workspaces;
  // One digit is added to 35 characters, so the ids keep the usual 36 only for up to ten calls.
  for (std::size_t i = 0; i < kCalls; ++i) workspaces.push_back("0a1b2c3d-0000-4000-8000-00000000010" + std::to_string(i));
  // The vector gets its full size here: an Answers holds a mutex and cannot be moved, and the
  // receivers point at the elements.
  std::vector<Answers> answers(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    // The index is captured by value because the job may run after the loop has moved on.
    runtime_.spawn([&, i] {
      ChooseProject select;
      select.select_only = true;
      local_runner_choose_project(app_, main_, *state_, workspaces[i], select, answers[i].receiver(), runtime_);
    });
  }
  ASSERT_TRUE(test::eventually([&] { return holding->open() == kCalls; })) << holding->open() << " pickers opened";
  // drain() would block for good if a job waited for its picker, so it runs on a thread of its own
  // and the time limit turns a hang into a failure.
  auto drained = std::async(std::launch::async, [&] { runtime_.drain(); });
  const bool idle = drained.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(idle) << "a job of the runtime still runs while the pickers are open";
  // The pickers must be closed before leaving. The future from std::async blocks in its destructor
  // until drain() returns, and it is destroyed before close_all gets its turn.
  if (!idle) return holding->close_all();

  // Scratch needs the setup lock and configuring from a token needs the selections lock as well,
  // so these two calls would stall if an open picker held either.
  steer(dir_, Json{{"configure", {{"stdout", R"({"scratch":true})"}}}});
  ChooseProject scratch;
  scratch.scratch = true;
  EXPECT_EQ(shown(choose(scratch)), R"(value {"scratch":true})");
  steer(dir_, Json::object());
  EXPECT_EQ(configured_with(stored), R"({"folders":["/stored"],"type":"project"})");
  for (auto& answer : answers) EXPECT_EQ(answer.count(), 0u) << "answered while its picker is open";

  // Closed in the other order, each call answers the choice of its own picker (the workers open
  // them in an order of their own) and its token configures exactly that.
  for (std::size_t i = kCalls; i-- > 0;) {
    holding->close(i, shell::ChosenFolders(std::vector<fs::path>{"/p" + std::to_string(i)}));
  }
  std::set<std::string> answered;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto answer = answers[i].wait();
    ASSERT_TRUE(answer && is_token((*answer)["selection"]) && (*answer)["folders"].size() == 1) << shown(answer);
    const Json folders = (*answer)["folders"];
    // Which call got which picker is not known, so the paths are gathered in a set: five answers
    // giving five different paths mean that no choice was lost or delivered twice.
    answered.insert(folders[0].get<std::string>());
    ChooseProject use;
    use.selection = (*answer)["selection"].get<std::string>();
    // The token is used with the workspace it was stored for, as it would be refused for any
    // other.
    EXPECT_TRUE(choose(use, workspaces[i])) << workspaces[i];
    auto configured = runs(root() / workspaces[i], "configure");
    ASSERT_EQ(configured.size(), 1u) << workspaces[i];
    EXPECT_EQ(stdin_of(configured[0]), Json({{"folders", folders}, {"type", "project"}}).dump());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"/p0", "/p1", "/p2", "/p3", "/p4"}));
  // Jobs that are still running could add an answer, so the runtime is drained before the counts
  // are checked.
  runtime_.drain();
  for (auto& answer : answers) EXPECT_EQ(answer.count(), 1u);
}

TEST_F(Projects, EnvironmentSelectsTheConnectionAndReachesTheInput) {
  // The record naming env-2 belongs to another workspace than the one passed to choose(). The
  // runner is expected to run in that record's directory, while the token is still looked up under
  // kWorkspace.
  fs::path env_dir = connect("0a1b2c3d-0000-4000-8000-000000000002", Json{{"projects", Json::array({{{"environmentId", "env-2"}}})}});
  const std::string token = pick({"/src/app"});
  ChooseProject choice;
  choice.selection = token;
  choice.environment_id = "env-2";
  ASSERT_TRUE(choose(choice));
  ASSERT_EQ(runs(env_dir, "configure").size(), 1u);
  EXPECT_EQ(stdin_of(runs(env_dir, "configure")[0]), R"({"environmentId":"env-2","folders":["/src/app"],"type":"project"})");
  // No record names this environment, so the call is refused although the token is still good.
  choice.environment_id = "env-3";
  EXPECT_EQ(shown(choose(choice)), "error This project is not connected on this computer");
}

TEST_F(Projects, NameIsMeasuredUntrimmedInScalarValuesAndSentTrimmed) {
  const std::string token = pick({"/src/app"});
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  // The length is taken before trimming: 99 letters and two blanks make 101 and are refused,
  // though 99 would remain, while 98 and two blanks make exactly 100 and pass. Characters count
  // and not bytes, so 100 two-byte letters are accepted at 200 bytes. A name of nothing but blanks
  // is refused, the three-byte ideographic space included.
  struct Case {
    std::string name;
    std::optional<std::string> sent;  // nullopt: refused
  } cases[] = {
      {"   ", std::nullopt},
      {"\xe3\x80\x80\t\n", std::nullopt},  // ideographic space, tab, line feed
      {" " + std::string(99, 'a') + " ", std::nullopt},
      {" " + std::string(98, 'a') + " ", std::string(98, 'a')},
      {repeat(e_acute, 100), repeat(e_acute, 100)},
      {repeat(e_acute, 101), std::nullopt},
      {"\xe3\x80\x80" "Docs site\xe3\x80\x80", "Docs site"},
  };
  for (const auto& c : cases) {
    auto answer = configure_with(token, c.name);
    if (!c.sent) {
      EXPECT_EQ(shown(answer), "error Enter a project name of up to 100 characters") << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << shown(answer);
    EXPECT_EQ(last_configure_input(), Json({{"folders", {"/src/app"}}, {"name", *c.sent}, {"type", "project"}}).dump());
  }
  // The rule holds in every mode, scratch included, and before anything else happens.
  ChooseProject scratch;
  scratch.scratch = true;
  scratch.name = " ";
  // The count is taken before the refused calls, so the later comparison shows that neither of
  // them reached the runner.
  const auto configures = runs(dir_, "configure").size();
  EXPECT_EQ(shown(choose(scratch)), "error Enter a project name of up to 100 characters");
  ChooseProject picking;
  picking.select_only = true;
  // An empty name is not the same as no name: it is refused, and before the picker opens.
  picking.name = "";
  EXPECT_EQ(shown(choose(picking)), "error Enter a project name of up to 100 characters");
  EXPECT_EQ(runs(dir_, "configure").size(), configures);
  EXPECT_EQ(picker_->titles().size(), 1u);
}

TEST_F(Projects, ScratchSendsOnlyItsTypeWhateverElseIsGiven) {
  const std::string token = pick({"/src/app"});
  steer(dir_, Json{{"configure", {{"stdout", "[1,2]"}}}});
  ChooseProject choice;
  choice.scratch = true;
  choice.selection = token;
  choice.select_only = true;
  // Index 9 is out of range for a selection of one folder, so this call would fail if the
  // selection were looked at.
  choice.folder_indexes = std::vector<std::uint64_t>{9};
  choice.name = "Named";
  choice.load_only = true;
  EXPECT_EQ(shown(choose(choice)), "value [1,2]");
  EXPECT_EQ(last_configure_input(), R"({"type":"scratch"})");
  EXPECT_EQ(picker_->titles().size(), 1u);

  // The line feed at the end of stderr does not appear in the error.
  steer(dir_, Json{{"configure", {{"exitCode", 1}, {"stderr", "scratch refused\n"}}}});
  EXPECT_EQ(shown(choose(choice)), "error scratch refused");
  // This comes last because both kinds of setup take this lock, so nothing can be configured in
  // this test afterwards.
  test::poison(*state_->setup_lock);
  EXPECT_EQ(shown(choose(choice)), "error Local setup is unavailable");
  EXPECT_EQ(shown(configure_with(token)), "error Local setup is unavailable");
}

TEST_F(Projects, StoredSelectionsNarrowRepeatAndExpire) {
  const std::string token = pick({"/a", "/b", "/c"});
  // Indexes count from zero and are taken in the order given, repeats included: 2 and 0 give /c
  // and then /a. An empty list chooses nothing, unlike no list at all, which means the whole
  // selection. Index 3 is just past the end of three folders.
  struct Case {
    std::optional<std::vector<std::uint64_t>> indexes;
    std::string outcome;  // the configure input, or the error
  } cases[] = {
      {std::nullopt, R"({"folders":["/a","/b","/c"],"type":"project"})"},
      {std::vector<std::uint64_t>{2, 0}, R"({"folders":["/c","/a"],"type":"project"})"},
      {std::vector<std::uint64_t>{1, 1}, R"({"folders":["/b","/b"],"type":"project"})"},
      {std::vector<std::uint64_t>{}, "Choose at least one source folder"},
      {std::vector<std::uint64_t>{3}, "Choose your project folders again"},
  };
  for (const auto& c : cases) {
    auto answer = configure_with(token, std::nullopt, c.indexes);
    EXPECT_EQ(answer ? last_configure_input() : answer.error(), c.outcome);
  }
  // The token is the workspace's and only as long as no newer selection replaced it; letter case
  // counts.
  std::string upper = token;
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // have.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(shown(configure_with(upper)), "error Choose your project folders again");
  ChooseProject elsewhere;
  elsewhere.selection = token;
  EXPECT_EQ(shown(choose(elsewhere, kOtherWorkspace)), "error Choose your project folders again");
  // A workspace keeps one selection, so storing this one ends the earlier token.
  const std::string newer = pick({"/d"});
  EXPECT_FALSE(newer == token) << "a new selection has a new token";
  EXPECT_EQ(shown(configure_with(token)), "error Choose your project folders again");
  ASSERT_TRUE(configure_with(newer));
  EXPECT_EQ(last_configure_input(), R"({"folders":["/d"],"type":"project"})");
}

TEST_F(Projects, ThePickerAddsToAStoredSelectionOnlyWhatIsNotThereYet) {
  const std::string first = pick({"/a", "/b", "/c"});
  picker_->then(folders_of({"/d", "/a", "/d", "/e"}));
  ChooseProject more = adding_to(first);
  // Narrowing comes before adding: indexes 2 and 0 leave /c and /a, and /b is dropped. Of the
  // picked folders /d is added, /a is already there, the second /d is a repeat and /e is added,
  // which gives /c, /a, /d, /e.
  more.folder_indexes = std::vector<std::uint64_t>{2, 0};
  auto answer = choose(more);
  EXPECT_EQ(shown(answer), R"(value {"folders":["/c","/a","/d","/e"],"name":null,"selection":"<token>"})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE((*answer)["selection"] == Json(first));
  // Adding stores a new selection in place of the old one, so the token it started from no longer
  // works.
  EXPECT_EQ(shown(configure_with(first)), "error Choose your project folders again");

  // A choice of nothing is no cancel: an empty selection is stored, and it configures nothing.
  const std::string empty = pick({});
  EXPECT_EQ(shown(configure_with(empty)), "error Choose at least one source folder");
}

TEST_F(Projects, CancelAnswersNullAndLeavesTheStoredSelection) {
  const std::string token = pick({"/a"});
  // The cancel is a success without folders, which is why the answer is null and not an error.
  picker_->then(shell::ChosenFolders());
  EXPECT_EQ(shown(choose(adding_to(token))), "value null");
  EXPECT_EQ(configured_with(token), R"({"folders":["/a"],"type":"project"})");
}

TEST_F(Projects, TwentyFoldersAtMostAndNothingStoredBeyond) {
  std::vector<std::string> twenty;
  // Twenty is the largest selection accepted, so this one has to pass before the next picker call
  // goes one beyond.
  for (int i = 0; i < 20; ++i) twenty.push_back("/f" + std::to_string(i));
  std::vector<fs::path> twenty_paths(twenty.begin(), twenty.end());
  picker_->then(twenty_paths);
  ChooseProject select;
  select.select_only = true;
  auto stored = choose(select);
  ASSERT_TRUE(stored) << shown(stored);
  EXPECT_EQ((*stored)["folders"], Json(twenty));
  const std::string token = (*stored)["selection"];

  // The limit applies to the sum: twenty stored and one picked make 21, although the picker itself
  // returned a single folder.
  picker_->then(folders_of({"/one-more"}));
  EXPECT_EQ(shown(choose(adding_to(token))), "error Choose up to 20 source folders");
  // The earlier entry is still the workspace's.
  ASSERT_TRUE(configure_with(token, std::nullopt, std::vector<std::uint64_t>{19}));
  EXPECT_EQ(last_configure_input(), R"({"folders":["/f19"],"type":"project"})");
}

TEST_F(Projects, AFolderWhosePathIsNotUtf8IsRefusedNotMangled) {
  const std::string token = pick({"/a"});
  // The byte e9 at the end of a path is an incomplete UTF-8 sequence. One such path refuses the
  // whole choice, so the valid /b is not stored either.
  picker_->then(shell::ChosenFolders(std::vector<fs::path>{"/b", "/caf\xe9"}));
  EXPECT_EQ(shown(choose(adding_to(token))), "error A chosen folder's path is not valid UTF-8; choose another folder");
  EXPECT_EQ(configured_with(token), R"({"folders":["/a"],"type":"project"})");
}

TEST_F(Projects, APickerThatCannotBeShownIsAnErrorNotACancel) {
  ChooseProject select;
  select.select_only = true;
  picker_->then(base::fail("the portal went away"));
  EXPECT_EQ(shown(choose(select)), "error the portal went away");
  // A platform without a picker is a different case from one whose picker fails, and it has an
  // error text of its own.
  platform_->picker = nullptr;
  EXPECT_EQ(shown(choose(select)), "error No folder picker can be shown on this desktop");
}

TEST_F(Projects, WithoutAnyModeNothingIsOpenedAndNothingConfigured) {
  // No selection, no picker and no loading leaves nothing to take folders from, and the flags set
  // to false below must act just like flags left unset.
  EXPECT_EQ(shown(choose(ChooseProject{})), "error Choose at least one source folder");
  ChooseProject unset_flags;
  unset_flags.select_only = false;
  unset_flags.load_only = false;
  unset_flags.scratch = false;
  EXPECT_EQ(shown(choose(unset_flags)), "error Choose at least one source folder");
  EXPECT_TRUE(picker_->titles().empty());
  EXPECT_TRUE(runs(dir_, "configure").empty());
}

TEST_F(Projects, LoadOnlyStoresTheFoldersOfTheConnectedProject) {
  // Without an environment the project that has no environmentId is meant, here the second and not
  // the first in the list. A name that is not a string, such as 5, is answered as null. Repeated
  // paths are kept, unlike when the picker adds to a selection.
  const Json projects = Json::array({
      {{"environmentId", "env-1"}, {"name", "One"}, {"repositories", {{{"path", "/one"}}}}},
      {{"name", "No environment"}, {"repositories", {{{"path", "/x"}}, {{"path", "/y"}}, {{"path", "/x"}}}}},
      {{"environmentId", "env-2"}, {"name", 5}, {"repositories", Json::array()}},
      {{"environmentId", "env-3"}, {"repositories", {{{"path", "/three"}}}}},
  });
  // Connecting again replaces the record from SetUp, which had no projects.
  connect(kWorkspace, Json{{"projects", projects}});
  struct Case {
    std::optional<std::string> environment;
    std::string shown;
  } cases[] = {
      {"env-1", R"(value {"folders":["/one"],"name":"One","selection":"<token>"})"},
      {std::nullopt, R"(value {"folders":["/x","/y","/x"],"name":"No environment","selection":"<token>"})"},
      {"env-2", R"(value {"folders":[],"name":null,"selection":"<token>"})"},
  };
  for (const auto& c : cases) {
    ChooseProject load;
    load.load_only = true;
    load.environment_id = c.environment;
    // Neither the picker nor a stored selection has a say when loading.
    load.select_only = true;
    load.selection = "not a token";
    load.name = "Ignored";
    auto answer = choose(load);
    EXPECT_EQ(shown(answer), c.shown) << c.environment.value_or("(none)");
    ASSERT_TRUE(answer);
    auto token = (*answer)["selection"].get<std::string>();
    // The project of env-2 has no folders: its empty selection is stored under a token, but
    // configuring with it is refused.
    ASSERT_TRUE(configure_with(token) || (*answer)["folders"].empty());
  }
  EXPECT_TRUE(picker_->titles().empty());
  // This is the input of the second case, because the third was refused before it reached the
  // runner.
  EXPECT_EQ(last_configure_input(), R"({"folders":["/x","/y","/x"],"type":"project"})");
}

TEST_F(Projects, LoadOnlyRefusesARecordItCannotUse) {
  auto load = [&](const std::string& record, std::optional<std::string> environment = std::nullopt) {
    // The record is written as raw text, so that broken JSON and values of the wrong type can be
    // tried.
    test::write_file(dir_ / "connection.json", record);
    ChooseProject choice;
    choice.load_only = true;
    choice.environment_id = std::move(environment);
    return shown(choose(choice));
  };
  const std::string ws = R"("workspaceId":")" + std::string(kWorkspace) + R"(")";
  std::string too_many = "[";
  // Twenty-one entries, one over the limit that also holds for picked folders. The comma is left
  // out before the first.
  for (int i = 0; i < 21; ++i) too_many += std::string(i ? "," : "") + R"({"path":"/r)" + std::to_string(i) + R"("})";
  too_many += "]";
  // A missing list, a list that is an object and a project bound to another environment are all
  // told as not connected. An environmentId of 7 is no string and counts as none, so that project
  // is found and fails later, on its repositories. A single unusable folder refuses the whole
  // project, even after a good one.
  struct Case {
    std::string record;
    std::optional<std::string> environment;
    std::string shown;
  } cases[] = {
      {"{" + ws + "}", std::nullopt, "error This project is not connected on this computer"},
      {"{" + ws + R"(,"projects":{}})", std::nullopt, "error This project is not connected on this computer"},
      {"{" + ws + R"(,"projects":[{"environmentId":"env-1"}]})", std::nullopt,
       "error This project is not connected on this computer"},
      {"{" + ws + R"(,"projects":[{"environmentId":7,"repositories":{}}]})", std::nullopt,
       "error Project folders are unavailable"},
      {"{" + ws + R"(,"projects":[{"repositories":[{"path":"/a"},{"path":1}]}]})", std::nullopt,
       "error Project folder is unavailable"},
      {"{" + ws + R"(,"projects":[{"repositories":["/a"]}]})", std::nullopt, "error Project folder is unavailable"},
      {"{" + ws + R"(,"projects":[{"repositories":)" + too_many + "}]}", std::nullopt,
       "error Choose up to 20 source folders"},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.record, c.environment), c.shown) << c.record;

  // The record itself: with an environment the directory must be found through it, so a broken
  // record is only met without one.
  const std::string broken = "{" + ws + ",";
  // The parser's own message is passed on, so the expected text is taken from parsing the same
  // input.
  EXPECT_EQ(load(broken), "error " + base::parse_json(broken).error());
  fs::remove(dir_ / "connection.json");
  ChooseProject missing;
  missing.load_only = true;
  EXPECT_EQ(shown(choose(missing)), "error No such file or directory");
}

TEST_F(Projects, LoadOnlyMeetsARecordThatIsNoSmallRegularFileWithTheSystemsText) {
  const Json record{{"workspaceId", kWorkspace}, {"projects", {{{"repositories", {{{"path", "/linked"}}}}}}}};
  // A link to a good record is followed and loads normally; the other kinds are refused with the
  // error text that fits them.
  const std::map<test::Hostile, std::string> shown_for = {
      {test::Hostile::fifo, "error Invalid argument"},
      {test::Hostile::dev_zero, "error Invalid argument"},
      {test::Hostile::oversize, "error File too large"},
      {test::Hostile::folder, "error Is a directory"},
      {test::Hostile::link, R"(value {"folders":["/linked"],"name":null,"selection":"<token>"})"},
  };
  for (const auto& [kind, kind_name] : test::kHostileKinds) {
    // remove_all is needed because one of the kinds leaves a folder under this name, and the next
    // kind needs the name free.
    fs::remove_all(dir_ / "connection.json");
    fs::remove(dir_ / "elsewhere-connection.json");
    test::plant(dir_ / "connection.json", kind, record, record);
    ChooseProject load;
    load.load_only = true;
    // Reading a fifo without a writer can block and /dev/zero has no end, so the call runs under a
    // time limit that names the kind at fault.
    auto answer = test::answered_in_time(dir_ / "connection.json", [&] { return choose(load); }, kind_name);
    // at() throws for a kind without an expected text, so a kind added to the list cannot go
    // unchecked.
    EXPECT_EQ(shown(answer), shown_for.at(kind)) << kind_name;
  }
}

TEST_F(Projects, PoisonedSelectionsAreReportedOnLookupAndStore) {
  const std::string token = pick({"/a"});
  // The token has to be stored first, as storing needs this lock too. Afterwards the first call
  // fails on looking the token up and the second on storing folders that were already picked.
  test::poison(state_->selections);
  EXPECT_EQ(shown(configure_with(token)), "error Folder selection unavailable");
  picker_->then(folders_of({"/b"}));
  ChooseProject select;
  select.select_only = true;
  EXPECT_EQ(shown(choose(select)), "error Folder selection unavailable");
}

}  // namespace
}  // namespace quarn::local_runner
