// The single-instance facility on the private session bus: a second process hands over its
// arguments and working directory and exits 0; the first handles them on its bus thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>

#include "base/main_context_thread.hpp"
#include "base/process.hpp"
#include "helpers.hpp"
#include "shell/deep_link.hpp"
#include "shell/single_instance.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using shell::SingleInstance;
using testing::ElementsAre;

// This program, started again with this variable naming an identifier, is the later launch.
constexpr const char* kLaunchVariable = "QUARN_TEST_LATER_LAUNCH";

// Runs before main, so the later launch does nothing else: no GTK, no tests.
[[maybe_unused]] const bool kLaterLaunch = [] {
  // Without the variable this returns at once and static initialisation carries on to main, so an
  // ordinary test run is unaffected. With it, the process ends inside this initialiser and main is
  // never reached.
  const char* identifier = std::getenv(kLaunchVariable);
  if (!identifier) return false;
  // No args are given here, yet the tests expect the running instance to receive this process's
  // own command line. A child therefore shows what start() gathers by itself when the field is
  // left out.
  auto started =
      SingleInstance::start({.identifier = identifier, .activation_token = shell::launch_activation_token()});
  // The exit code carries the outcome to the parent: 0 handed over, 2 became the first instance, 3
  // runs alone, and 1 stays for a failed start. They differ so that a test can tell the roles
  // apart without parsing text.
  int code = 1;
  if (!started) {
    std::printf("error: %s\n", started.error().c_str());
  } else {
    switch ((*started)->role()) {
      case SingleInstance::Role::Secondary: std::printf("secondary\n"); code = 0; break;
      case SingleInstance::Role::Primary: std::printf("primary\n"); code = 2; break;
      case SingleInstance::Role::Lone: std::printf("lone\n"); code = 3; break;
    }
  }
  // _exit skips the flushing that a normal exit does, and output going to a file is fully
  // buffered. Without these two calls the parent would read empty files.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}();

// How one child ended. A code of -1 means that it could not be started or that no exit code was
// obtained; err then holds the spawn error in the first case.
struct Launch {
  int code = -1;
  std::string out, err;
};

class SingleInstanceBus : public testing::Test {
 protected:
  // Each test gets its own bus name, so neither another test nor a parallel run of this program
  // can own it already. With process id 4242 the first test uses app.quarn.test.single4242_1 and
  // the next one ends in _2.
  void SetUp() override {
    identifier = "app.quarn.test.single" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  }

  // Starts this program again as a later launch with args after the program name, in cwd.
  Launch launch(std::vector<std::string> args, const fs::path& cwd, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env;
    for (auto& entry : base::current_environment()) {
      bool replaced = false;
      // Compares the text before the equals sign, so an inherited DESKTOP_STARTUP_ID=abc is
      // dropped when the extras hold "DESKTOP_STARTUP_ID=". Keeping both would leave it to the
      // lookup which of the two values the child sees.
      for (const auto& extra : extra_env) replaced |= entry.substr(0, entry.find('=')) == extra.substr(0, extra.find('='));
      if (!replaced) env.push_back(entry);
    }
    // Needs no duplicate check: had this process inherited the variable, it would have exited
    // before main.
    env.push_back(std::string(kLaunchVariable) + "=" + identifier);
    for (auto& extra : extra_env) env.push_back(extra);
    // The link is resolved here, in the parent, to an absolute path. The child starts in another
    // folder, where a relative program name would not be found.
    args.insert(args.begin(), fs::read_symlink("/proc/self/exe").string());
    // Output goes to files and not pipes, so wait() below can block without anyone draining the
    // child. Truncating matters when one test launches several times: the second result must not
    // hold leftovers of the first.
    base::Fd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::Fd err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::SpawnOptions options{.argv = args, .env = env, .cwd = cwd.string()};
    options.stdout_mode = base::Stdio::Fd;
    options.stderr_mode = base::Stdio::Fd;
    options.stdout_fd = out.get();
    options.stderr_fd = err.get();
    auto child = base::spawn(options);
    if (!child) return {-1, "", child.error()};
    auto status = child->wait();
    return {status ? status->code().value_or(-1) : -1, test::read_file(dir / "out").value_or(""), test::read_file(dir / "err").value_or("")};
  }

  // What the running instance saw, in order, with the thread it saw it on.
  struct Seen {
    // Guards the fields below, because the bus thread writes them while the test thread reads
    // them. Tests hold it for as long as they look at the fields.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> tokens;
    // Takes the lock itself, so a caller must not already hold it: std::mutex is not recursive.
    // The two vectors grow together, which makes threads[i] the thread of events[i].
    void add(std::string event) {
      std::lock_guard<std::mutex> hold(mutex);
      events.push_back(std::move(event));
      threads.push_back(std::this_thread::get_id());
    }
  };

  // Starts the first instance in this process and wires it to seen by reference. Seen must
  // therefore outlive the returned instance, which the tests ensure by declaring it first. Returns
  // null after a failed start, so callers assert on the result before going on.
  std::unique_ptr<SingleInstance> first(Seen& seen) {
    deep_link = std::make_shared<shell::DeepLink>(
        shell::DeepLinkConfig{"Quarn Staging", "quarn-staging", {"quarn-staging"}, dir / "applications", std::nullopt},
        std::vector<std::string>{"quarn-staging"});
    deep_link->on_open_url([&seen](const std::string& payload) { seen.add("link " + payload); });
    // The arguments are given explicitly, since the default would be the command line of the test
    // runner.
    auto started = SingleInstance::start({.identifier = identifier, .args = std::vector<std::string>{"quarn-staging"}});
    EXPECT_TRUE(started) << started.error();
    if (!started) return nullptr;
    EXPECT_EQ((*started)->role(), SingleInstance::Role::Primary);
    (*started)->serve([this, &seen](std::vector<std::string> args, std::string cwd, std::string token) {
      // Called without the lock, because a link makes the URL handler run seen.add, which locks.
      // It comes before the event below so that a link is recorded ahead of its launch.
      deep_link->handle_cli_arguments(args);
      {
        // The inner scope releases the mutex before seen.add takes it again; holding it across
        // that call would deadlock the bus thread.
        std::lock_guard<std::mutex> hold(seen.mutex);
        seen.args = args;
        seen.cwd = cwd;
        seen.tokens.push_back(token);
      }
      seen.add("second instance");
    });
    return std::move(*started);
  }

  static inline int counter = 0;
  test::TempDir temp;
  // Initialised from temp, so it has to stay declared after it: members are initialised in
  // declaration order.
  fs::path dir = temp.path();
  std::string identifier;
  std::shared_ptr<shell::DeepLink> deep_link;
};

TEST_F(SingleInstanceBus, NamesFollowTheIdentifier) {
  EXPECT_EQ(shell::single_instance_bus_name("app.quarn.desktop.staging"), "app.quarn.desktop.staging.SingleInstance");
  EXPECT_EQ(shell::single_instance_object_path("app.quarn.desktop.staging"),
            "/app/quarn/desktop/staging/SingleInstance");
}

TEST_F(SingleInstanceBus, ALaterLaunchHandsOverItsBytesAndFolderAndExitsZero) {
  Seen seen;
  auto instance = first(seen);
  ASSERT_TRUE(instance);
  // Neither the folder name nor the invalid argument below is valid UTF-8. They show that both
  // travel as raw bytes; passing them as D-Bus strings would not work, as those must be UTF-8.
  fs::path cwd = dir / "w\xffrk \xc3";
  fs::create_directories(cwd);
  const std::string invalid = "caf\xe9 \xff\xfe\x80";
  auto later = launch({"quarn-staging://auth?code=a+b", invalid, "", "--x"}, cwd);
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  EXPECT_EQ(later.out, "secondary\n");
  EXPECT_EQ(later.err, "");

  // The call is answered only after the running instance has handled it.
  std::lock_guard<std::mutex> hold(seen.mutex);
  // The program name plus the four arguments above: the empty one counts and must not be dropped.
  ASSERT_EQ(seen.args.size(), 5u);
  EXPECT_EQ(fs::path(seen.args[0]).filename(), "gui_facility_single_instance_test");
  EXPECT_THAT(std::vector<std::string>(seen.args.begin() + 1, seen.args.end()),
              ElementsAre("quarn-staging://auth?code=a+b", invalid, "", "--x"));
  EXPECT_EQ(seen.cwd, cwd.string());
  // The link first, then the callback, both on the facility's bus thread.
  EXPECT_THAT(seen.events, ElementsAre(R"(link ["quarn-staging://auth?code=a+b"])", "second instance"));
  ASSERT_EQ(seen.threads.size(), 2u);
  EXPECT_EQ(seen.threads[0], seen.threads[1]);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
}

TEST_F(SingleInstanceBus, ALaterLaunchWithoutALinkOnlyCallsTheCallback) {
  Seen seen;
  auto instance = first(seen);
  ASSERT_TRUE(instance);
  auto later = launch({}, dir);
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  // Here the link comes second, after an https address, and no link event is expected. In the test
  // above a link straight after the program name did give one.
  auto again = launch({"https://staging.quarn.app/desktop", "quarn-staging://auth?code=1"}, dir);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  std::lock_guard<std::mutex> hold(seen.mutex);
  EXPECT_THAT(seen.events, ElementsAre("second instance", "second instance"));
  EXPECT_FALSE(deep_link->current());
}

// The launcher's token, as the later launch found it in its environment, goes with the launch.
TEST_F(SingleInstanceBus, ALaterLaunchHandsOverItsLaunchersToken) {
  struct Case {
    std::vector<std::string> env;
    std::string token;
  };
  // The Wayland variable wins when both are set, and an empty value counts as absent. The unused
  // variable is set to empty in each case so that a value from the surrounding desktop session
  // cannot leak in.
  const std::vector<Case> cases = {
      {{"XDG_ACTIVATION_TOKEN=wayland-token", "DESKTOP_STARTUP_ID="}, "wayland-token"},
      {{"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=launcher-1_TIME4242"}, "launcher-1_TIME4242"},
      {{"XDG_ACTIVATION_TOKEN=wayland-token", "DESKTOP_STARTUP_ID=launcher-1_TIME4242"}, "wayland-token"},
      {{"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="}, ""},
  };
  Seen seen;
  auto instance = first(seen);
  ASSERT_TRUE(instance);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // launch() returns after the child has exited, so the launches cannot overlap and the tokens
    // arrive in the order of the cases.
    auto later = launch({}, dir, c.env);
    EXPECT_EQ(later.code, 0) << later.out << later.err;
    expected.push_back(c.token);
  }
  std::lock_guard<std::mutex> hold(seen.mutex);
  EXPECT_EQ(seen.tokens, expected);
}

// Any connection of the session's user may call the method itself: a token no launcher makes,
// megabytes long, is dropped before the callback, and the launch goes on without it.
TEST_F(SingleInstanceBus, AnOverlongTokenIsDroppedAndTheLaunchGoesOn) {
  Seen seen;
  auto instance = first(seen);
  ASSERT_TRUE(instance);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Each pair is the token sent and the token the callback should get. 4096 bytes is the longest
  // that passes, 4097 is one too many, and 16 << 20 is 16777216 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(4096, 't'), std::string(4096, 't')},
      {std::string(4097, 't'), ""},
      {std::string(16 << 20, 't'), ""},
  };
  for (const auto& [sent, _] : cases) {
    GVariantBuilder args;
    // The argument list stays empty. The builder is given the full type because an empty array has
    // no element from which its type could be inferred.
    g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, shell::single_instance_bus_name(identifier).c_str(), shell::single_instance_object_path(identifier).c_str(),
        shell::single_instance_bus_name(identifier).c_str(), "LaunchActivated",
        g_variant_new("(@aay@ays)", g_variant_builder_end(&args), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                      sent.c_str()),
        G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
  }
  g_object_unref(bus);
  std::lock_guard<std::mutex> hold(seen.mutex);
  ASSERT_EQ(seen.tokens.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Lengths are compared first, and the contents as a plain boolean, so that a failure does not
    // print megabytes of text.
    EXPECT_EQ(seen.tokens[i].size(), cases[i].second.size()) << "case " << i;
    EXPECT_TRUE(seen.tokens[i] == cases[i].second) << "case " << i;
  }
}

// A running instance of an older build, from before the token went with the launch, still gets
// the launch.
TEST_F(SingleInstanceBus, ALaunchWithATokenReachesAnInstanceThatKnowsOnlyThePlainCall) {
  base::MainContextThread dispatcher;
  // GDBus delivers method calls to the context that is the thread's default when the object is
  // registered. Pushing the dispatcher's context makes its thread answer, while this one is
  // blocked waiting for the child.
  g_main_context_push_thread_default(dispatcher.context());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The identifier holds no "-", so the interface is named as the bus name is.
  const std::string xml = "<node><interface name='" + shell::single_instance_bus_name(identifier) +
                          "'><method name='Launch'><arg type='aay' direction='in'/><arg type='ay' direction='in'/>"
                          "</method></interface></node>";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  ASSERT_NE(node, nullptr);
  // Static because a lambda without captures, as the C table needs, cannot reach a local. It is
  // reset for the case that the test runs more than once in a process.
  static std::atomic<int> launches{0};
  launches = 0;
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer) {
        ++launches;
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  guint registration = g_dbus_connection_register_object(
      bus, shell::single_instance_object_path(identifier).c_str(), node->interfaces[0], &vtable, nullptr, nullptr,
      nullptr);
  // Pushing also made this thread the owner of the context, so it is popped before
  // dispatcher.start() lets the other thread run it.
  g_main_context_pop_thread_default(dispatcher.context());
  ASSERT_NE(registration, 0u);
  // The name is requested after the object is registered, so a launch that finds the name also
  // finds something to call.
  guint owner = g_bus_own_name_on_connection(bus, shell::single_instance_bus_name(identifier).c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  dispatcher.start();
  // Owning a name is asynchronous. Without this wait the child could find the name free and become
  // the first instance, exiting with 2. A failed query leaves owned at FALSE and is tried again.
  ASSERT_TRUE(test::eventually([&] {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", shell::single_instance_bus_name(identifier).c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned == TRUE;
  }));

  auto later = launch({}, dir, {"XDG_ACTIVATION_TOKEN=wayland-token"});
  EXPECT_EQ(later.code, 0) << later.out << later.err;
  EXPECT_EQ(later.out, "secondary\n");
  // The interface above has no LaunchActivated, so the launch has to arrive through the plain
  // Launch, and exactly once.
  EXPECT_EQ(launches.load(), 1);

  dispatcher.stop();
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, registration);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
}

TEST_F(SingleInstanceBus, TheNameIsFreeAgainOnceTheFirstInstanceEnds) {
  Seen seen;
  auto instance = first(seen);
  ASSERT_TRUE(instance);
  // Destroying the instance must give up the name before it returns, as the next launch follows
  // without any wait.
  instance.reset();
  auto later = launch({}, dir);
  EXPECT_EQ(later.code, 2) << later.out << later.err;
  EXPECT_EQ(later.out, "primary\n");
}

TEST_F(SingleInstanceBus, WithoutASessionBusALaunchRunsAloneWithOneLine) {
  // Replaces the inherited bus address with a socket path in the test's own folder where nothing
  // listens, so connecting fails while the real session bus stays untouched.
  auto later = launch({}, dir, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
  EXPECT_EQ(later.code, 3) << later.out << later.err;
  EXPECT_EQ(later.out, "lone\n");
  EXPECT_THAT(later.err, testing::StartsWith("single-instance: no session bus, running as a lone instance: "));
  // Counting line breaks catches a second message as well as a missing final newline, which the
  // prefix check above would let through.
  EXPECT_EQ(std::count(later.err.begin(), later.err.end(), '\n'), 1) << later.err;
}

}  // namespace
}  // namespace quarn
