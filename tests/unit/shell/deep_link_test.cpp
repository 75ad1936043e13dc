// The deep-link facility: Exec quoting read back by GIO, URL filtering, the early-link queue,
// and registration with the real desktop programs in private XDG directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "helpers.hpp"
#include "shell/deep_link.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using shell::DeepLink;
using shell::DeepLinkConfig;
using testing::ElementsAre;

// Before any thread exists: the whole program works in private per-user directories.
struct PrivateHome {
  test::TempDir temp;
  fs::path root = temp.path();
  test::ScopedEnv home{"HOME", (root / "home").c_str()};
  test::ScopedEnv data{"XDG_DATA_HOME", (root / "data").c_str()};
  // No package's entry but the tests' own.
  test::ScopedEnv data_dirs{"XDG_DATA_DIRS", (root / "system").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").c_str()};
  // xdg-mime answers from the files alone only outside a known desktop.
  test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", nullptr};
  test::ScopedEnv session{"DESKTOP_SESSION", nullptr};
  test::ScopedEnv kde{"KDE_FULL_SESSION", nullptr};
  test::ScopedEnv gnome{"GNOME_DESKTOP_SESSION_ID", nullptr};
  PrivateHome() {
    for (const char* dir : {"home", "data", "config", "system"}) fs::create_directories(root / dir);
  }
};
const PrivateHome kHome;

struct Output {
  int code = -1;
  std::string text;
};

// Runs a desktop program to its end; its standard output and error together.
Output run(std::vector<std::string> argv) {
  fs::path out = kHome.root / "program.out";
  base::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = base::Stdio::Fd;
  options.stderr_mode = base::Stdio::Fd;
  options.stdout_fd = fd.get();
  options.stderr_fd = fd.get();
  auto child = base::spawn(options);
  if (!child) return {-1, child.error()};
  auto status = child->wait();
  if (!status) return {-1, status.error()};
  return {status->code().value_or(-1), test::read_file(out).value_or("")};
}

std::vector<std::string> hrefs(const std::vector<base::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) out.push_back(url.href());
  return out;
}

// Stand-ins for the PNG files: what is installed must be these bytes.
const std::uint8_t kSmallIcon[] = {0x89, 'P', 'N', 'G', '3', '2'};
const std::uint8_t kLargeIcon[] = {0x89, 'P', 'N', 'G', '1', '2', '8'};

DeepLinkConfig config() {
  return {"Quarn Staging", "quarn-staging", {"quarn-staging"}, std::nullopt, std::nullopt,
          {{32, kSmallIcon}, {128, kLargeIcon}}};
}

fs::path user_entry() { return kHome.root / "data/applications/quarn-staging.desktop"; }
fs::path user_icon(int size) {
  return kHome.root / "data/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
         "apps/quarn-staging.png";
}

// A package's entry in a system data folder of the tests.
fs::path write_packaged_entry(const fs::path& data_dir, const std::string& exec, const std::string& extra = "") {
  fs::path path = data_dir / "applications/quarn-staging.desktop";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Quarn Staging\nExec=" << exec
                      << " %u\nIcon=quarn-staging\nMimeType=text/plain;x-scheme-handler/quarn-staging;\n"
                      << extra;
  return path;
}

TEST(ExecQuoting, QuotesAndEscapesAsTheDesktopEntryRulesSay) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/quarn-staging", R"("/usr/bin/quarn-staging")"},
      {"/opt/Quarn Staging/quarn", R"("/opt/Quarn Staging/quarn")"},
      // '"', '`', '$' and '\' take a backslash inside the quotes; a backslash then doubles again
      // as a key-file string escape.
      {"/a\"b", R"("/a\\"b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a'b;c&d|e<f>g*h?i#j(k)l~m", R"("/a'b;c&d|e<f>g*h?i#j(k)l~m")"},
      {"/a\tb", R"("/a\tb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::quote_exec_argument(c.path), c.exec) << c.path;
}

// The strongest check of the quoting: GIO launches the entry, and the program it starts gets
// the link as its only argument, whatever its path holds.
TEST(ExecQuoting, GioLaunchesTheEntryWithTheLinkAsOnlyArgument) {
  // No '%': GIO looks for the program before it expands "%%", so it would not find one.
  fs::path dir = kHome.root / "we ird \"q\" $HOME `id` \\n 'a' ;&|<>*?#()~ tab\there";
  fs::create_directories(dir);
  fs::path script = dir / "handler";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.out\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto text = shell::desktop_entry_text("Quarn Staging", script.string(), {"quarn-staging"});
  ASSERT_TRUE(text) << text.error();
  fs::path entry = kHome.root / "launch-test.desktop";
  std::ofstream(entry) << *text;

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << *text;
  const char* link = "quarn-staging://auth?code=a%20b&x=$y";
  GList* uris = g_list_append(nullptr, const_cast<char*>(link));
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
  g_list_free(uris);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");

  fs::path out = script.string() + ".out";
  test::eventually([&] { return test::read_file(out).value_or("").find('\n', 2) != std::string::npos; });
  EXPECT_EQ(test::read_file(out).value_or(""), std::string("1\n") + link + "\n") << "entry:\n" << *text;
}

TEST(DesktopEntry, NamesTheProductTheProgramAndEverySchemeInOrder) {
  auto text = shell::desktop_entry_text("Quarn Staging", "/usr/bin/quarn-staging", {"quarn-staging", "quarn-x"});
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, testing::HasSubstr("\nName=Quarn Staging\n"));
  EXPECT_THAT(*text, testing::HasSubstr("\nExec=\"/usr/bin/quarn-staging\" %u\n"));
  EXPECT_THAT(*text, testing::HasSubstr("\nMimeType=x-scheme-handler/quarn-staging;x-scheme-handler/quarn-x;\n"));
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));
}

TEST(DesktopEntry, RefusesTextsAnEntryCannotHold) {
  EXPECT_FALSE(shell::desktop_entry_text("Quarn Staging", "/opt/\xff/quarn", {"quarn-staging"}));
  EXPECT_FALSE(shell::desktop_entry_text("Quarn Staging", "/opt/\x01/quarn", {"quarn-staging"}));
  EXPECT_FALSE(shell::desktop_entry_text("Quarn\nStaging\x7f", "/usr/bin/quarn", {"quarn-staging"}));
  EXPECT_FALSE(shell::desktop_entry_text("Quarn Staging", "/usr/bin/quarn", {"quarn staging"}));
  EXPECT_FALSE(shell::desktop_entry_text("Quarn Staging", "/usr/bin/quarn", {"1quarn"}));
}

TEST(DesktopSchemes, ReadsTheDesktopListOfTheSettings) {
  auto settings = base::parse_json(R"({"desktop":{"schemes":["quarn-staging",7,"other"]},"mobile":[]})");
  ASSERT_TRUE(settings);
  EXPECT_THAT(shell::desktop_schemes(*settings), ElementsAre("quarn-staging", "other"));
  EXPECT_TRUE(shell::desktop_schemes(std::nullopt).empty());
  EXPECT_TRUE(shell::desktop_schemes(base::parse_json(R"({"desktop":{"schemes":"quarn-staging"}})").value()).empty());
  EXPECT_TRUE(shell::desktop_schemes(base::parse_json(R"(["quarn-staging"])").value()).empty());
}

TEST(SchemeUrls, KeepsOnlyAbsoluteUrlsOfAConfiguredScheme) {
  std::vector<std::string> args = {
      "quarn-staging://program-name-is-not-a-link",
      "quarn-staging://auth?code=1",
      "https://staging.quarn.app/desktop",
      "--flag",
      "quarn-staging:",
      "QUARN-STAGING://notification?path=/t/7",
      "quarn-staging-other://auth",
      "quarn-staging://[bad",
      "/tmp/file",
  };
  EXPECT_THAT(hrefs(shell::scheme_urls(args, {"quarn-staging"})),
              ElementsAre("quarn-staging://auth?code=1", "quarn-staging:", "quarn-staging://notification?path=/t/7"));
  EXPECT_TRUE(shell::scheme_urls(args, {}).empty());
  EXPECT_TRUE(shell::scheme_urls({}, {"quarn-staging"}).empty());
}

TEST(LaunchUrls, AreTheLinksAmongTheProgramsOwnArguments) {
  DeepLink link(config(), {"/usr/bin/quarn-staging", "quarn-staging://auth?code=9", "https://x.test/"});
  auto urls = link.launch_urls();
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_THAT(hrefs(*urls), ElementsAre("quarn-staging://auth?code=9"));
  ASSERT_TRUE(link.current());
  EXPECT_THAT(hrefs(*link.current()), ElementsAre("quarn-staging://auth?code=9"));

  DeepLink none(config(), {"/usr/bin/quarn-staging"});
  EXPECT_TRUE(none.launch_urls().value().empty());
  EXPECT_FALSE(none.current());
}

TEST(LaunchUrls, FromTheProcessArgumentsByDefault) {
  auto args = shell::process_arguments();
  ASSERT_TRUE(args) << args.error();
  ASSERT_FALSE(args->empty());
  EXPECT_EQ(fs::path((*args)[0]).filename(), "shell_deep_link_test");
  DeepLink link(config());
  EXPECT_TRUE(link.launch_urls().value().empty());
}

TEST(SecondLaunch, ALinkBeforeTheHandlerIsKeptAndHandedOverInOrder) {
  DeepLink link(config(), {"quarn-staging"});
  link.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=1"});
  link.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=2"});
  ASSERT_TRUE(link.current());
  EXPECT_THAT(hrefs(*link.current()), ElementsAre("quarn-staging://auth?code=2"));

  std::vector<std::string> payloads;
  link.on_open_url([&](const std::string& payload) { payloads.push_back(payload); });
  EXPECT_THAT(payloads, ElementsAre(R"(["quarn-staging://auth?code=1"])", R"(["quarn-staging://auth?code=2"])"));

  // From now on each link goes straight to the handler, and nothing kept is handed over twice.
  link.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=a+b%20c"});
  EXPECT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads.back(), R"(["quarn-staging://auth?code=a+b%20c"])");
  link.on_open_url([&](const std::string& payload) { payloads.push_back("second: " + payload); });
  EXPECT_EQ(payloads.size(), 3u);
}

TEST(SecondLaunch, OnlyTheArgumentAfterTheProgramNameCounts) {
  DeepLink link(config(), {"quarn-staging"});
  std::vector<std::string> payloads;
  link.on_open_url([&](const std::string& payload) { payloads.push_back(payload); });
  link.handle_cli_arguments({});
  link.handle_cli_arguments({"quarn-staging"});
  link.handle_cli_arguments({"quarn-staging", "https://staging.quarn.app/desktop"});
  link.handle_cli_arguments({"quarn-staging", "--new-window", "quarn-staging://auth?code=1"});
  link.handle_cli_arguments({"quarn-staging", "not a url"});
  EXPECT_TRUE(payloads.empty());
  EXPECT_FALSE(link.current());
  link.handle_cli_arguments({"quarn-staging", "quarn-staging://notification?path=%2Ftasks%2F7", "extra"});
  EXPECT_THAT(payloads, ElementsAre(R"(["quarn-staging://notification?path=%2Ftasks%2F7"])"));
}

TEST(SecondLaunch, ALinkArrivingWhileTheHandlerIsRegisteredIsNotLost) {
  for (int round = 0; round < 50; ++round) {
    DeepLink link(config(), {"quarn-staging"});
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::thread bus([&] { link.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=1"}); });
    link.on_open_url([&](const std::string& payload) {
      std::lock_guard<std::mutex> hold(mutex);
      payloads.push_back(payload);
    });
    bus.join();
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_THAT(payloads, ElementsAre(R"(["quarn-staging://auth?code=1"])")) << "round " << round;
  }
}

// The bus thread hands a link over while the held ones are still being replayed: it must wait
// its turn. Each held link takes a little while to handle, so an overtaking link shows up early.
TEST(SecondLaunch, ALinkArrivingWhileTheHeldOnesAreReplayedComesAfterThem) {
  constexpr int kHeld = 8;
  for (int round = 0; round < 20; ++round) {
    DeepLink link(config(), {"quarn-staging"});
    for (int i = 0; i < kHeld; ++i) link.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=" + std::to_string(i)});

    std::mutex mutex;
    std::vector<std::string> payloads;
    std::atomic<bool> replaying{false};
    std::thread bus([&] {
      while (!replaying.load()) std::this_thread::yield();
      link.handle_cli_arguments({"quarn-staging", "quarn-staging://auth?code=late"});
    });
    link.on_open_url([&](const std::string& payload) {
      replaying.store(true);
      {
        std::lock_guard<std::mutex> hold(mutex);
        payloads.push_back(payload);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    bus.join();

    std::vector<std::string> expected;
    for (int i = 0; i < kHeld; ++i) expected.push_back(R"(["quarn-staging://auth?code=)" + std::to_string(i) + R"("])");
    expected.push_back(R"(["quarn-staging://auth?code=late"])");
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_EQ(payloads, expected) << "round " << round;
  }
}

// Registration with the desktop's own programs, in this program's private directories.
TEST(Registration, WritesAValidEntryThatTheDesktopNamesAsTheHandler) {
  DeepLink link(config(), {"quarn-staging"});
  auto path = link.entry_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, kHome.root / "data/applications/quarn-staging.desktop");

  ASSERT_TRUE(link.register_scheme("quarn-staging")) << "registration failed";
  // At every start: a second registration rewrites the same entry.
  auto again = link.register_scheme("quarn-staging");
  ASSERT_TRUE(again) << again.error();

  std::string text = test::read_file(*path).value_or("");
  auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_THAT(text, testing::HasSubstr("\nExec=\"" + self.string() + "\" %u\n"));
  EXPECT_THAT(text, testing::HasSubstr("\nMimeType=x-scheme-handler/quarn-staging;\n"));
  // The icon it names is installed where the icon theme finds it by that name.
  EXPECT_THAT(text, testing::HasSubstr("\nIcon=quarn-staging\n"));
  EXPECT_EQ(test::read_file(user_icon(32)), std::string(std::begin(kSmallIcon), std::end(kSmallIcon)));
  EXPECT_EQ(test::read_file(user_icon(128)), std::string(std::begin(kLargeIcon), std::end(kLargeIcon)));
  // No temporary file is left beside the entry.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(path->parent_path())) names.push_back(item.path().filename());
  EXPECT_THAT(names, testing::Each(testing::Not(testing::StartsWith("."))));

  auto valid = run({"desktop-file-validate", path->string()});
  EXPECT_EQ(valid.code, 0) << valid.text << "\n" << text;
  EXPECT_EQ(valid.text, "");
  auto query = run({"xdg-mime", "query", "default", "x-scheme-handler/quarn-staging"});
  EXPECT_EQ(query.code, 0) << query.text;
  EXPECT_EQ(query.text, "quarn-staging.desktop\n");
}

// The package is installed, but this is another build of the program: its own entry and icon
// are what the desktop must start.
TEST(Registration, AnotherProgramsPackagedEntryGetsAUserEntryInFront) {
  fs::path system = kHome.root / "system-other";
  write_packaged_entry(system, "/usr/bin/quarn-staging");
  test::ScopedEnv dirs("XDG_DATA_DIRS", system.c_str());
  fs::remove(user_entry());
  DeepLink link(config(), {"quarn-staging"});
  auto registered = link.register_scheme("quarn-staging");
  ASSERT_TRUE(registered) << registered.error();
  auto text = test::read_file(user_entry());
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::HasSubstr("\nExec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" %u\n"));
  EXPECT_THAT(*text, testing::HasSubstr("\nIcon=quarn-staging\n"));
  EXPECT_TRUE(fs::exists(user_icon(128)));
}

// Run from the package: its entry (with its icon) is the handler, and the user's entry of the
// same name that an earlier start wrote, which would hide it, is gone.
TEST(Registration, APackagedEntryThatStartsThisProgramIsRegisteredAndNoUserEntryWritten) {
  fs::path system = kHome.root / "system-package";
  auto self = fs::read_symlink("/proc/self/exe");
  write_packaged_entry(system, self.string());
  test::ScopedEnv dirs("XDG_DATA_DIRS", ((kHome.root / "system-empty").string() + ":" + system.string()).c_str());
  test::write_file(user_entry(), "[Desktop Entry]\nType=Application\nName=Quarn Staging\nExec=\"" + self.string() +
                                     "\" %u\nMimeType=x-scheme-handler/quarn-staging;\n");
  fs::remove_all(kHome.root / "data/icons");

  DeepLink link(config(), {"quarn-staging"});
  auto registered = link.register_scheme("quarn-staging");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_FALSE(fs::exists(user_entry()));
  EXPECT_FALSE(fs::exists(kHome.root / "data/icons"));
  auto query = run({"xdg-mime", "query", "default", "x-scheme-handler/quarn-staging"});
  EXPECT_EQ(query.text, "quarn-staging.desktop\n");
  // At the next start, with nothing to remove.
  auto again = link.register_scheme("quarn-staging");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(user_entry()));
}

TEST(PackagedEntry, ServesOnlyWhenTheFirstEntryFoundStartsThisProgramForEveryScheme) {
  auto self = fs::read_symlink("/proc/self/exe");
  struct Case {
    std::string name, exec, extra;
    std::vector<std::string> schemes;
    bool serves;
  } cases[] = {
      {"by path", self.string(), "", {"quarn-staging"}, true},
      {"quoted", "\"" + self.string() + "\"", "", {"quarn-staging"}, true},
      {"on PATH", self.filename().string(), "", {"quarn-staging"}, true},
      {"another program", "/usr/bin/quarn-staging", "", {"quarn-staging"}, false},
      {"another scheme", self.string(), "", {"quarn-staging", "quarn-other"}, false},
      {"hidden", self.string(), "Hidden=true\n", {"quarn-staging"}, false},
  };
  test::ScopedEnv path("PATH", self.parent_path().c_str());
  int round = 0;
  for (const auto& c : cases) {
    fs::path dir = kHome.root / ("packaged-" + std::to_string(round++));
    write_packaged_entry(dir, c.exec, c.extra);
    test::ScopedEnv dirs("XDG_DATA_DIRS", ("relative/dir:" + dir.string()).c_str());
    auto found = shell::packaged_entry("quarn-staging", self, c.schemes);
    EXPECT_EQ(found.has_value(), c.serves) << c.name;
    if (found) {
      EXPECT_EQ(*found, dir / "applications/quarn-staging.desktop") << c.name;
    }
  }
  // The first folder's entry is the one the desktop shows, even when a later one would serve.
  fs::path first = kHome.root / "packaged-first";
  write_packaged_entry(first, "/usr/bin/quarn-staging");
  test::ScopedEnv dirs("XDG_DATA_DIRS", (first.string() + ":" + (kHome.root / "packaged-0").string()).c_str());
  EXPECT_FALSE(shell::packaged_entry("quarn-staging", self, {"quarn-staging"}));
}

TEST(Registration, RefusesASchemeThatIsNotOne) {
  auto dir = kHome.root / "refused";
  DeepLink link({"Quarn Staging", "quarn-staging", {"quarn-staging"}, dir, std::nullopt}, {"quarn-staging"});
  EXPECT_FALSE(link.register_scheme("quarn staging;x"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Registration, FailsWhenTheEntryCannotBeWritten) {
  auto blocker = kHome.root / "blocker";
  std::ofstream(blocker) << "a file where the folder should be";
  DeepLink link({"Quarn Staging", "quarn-staging", {"quarn-staging"}, blocker / "applications", std::nullopt},
                {"quarn-staging"});
  auto status = link.register_scheme("quarn-staging");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error(), testing::HasSubstr("cannot write the desktop entry"));
}

}  // namespace
}  // namespace quarn
