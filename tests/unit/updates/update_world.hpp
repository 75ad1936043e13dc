#pragma once

// The world of the update tests: a certificate and minisign keys made at run time, the release
// server of tests/fixtures/updates on loopback serving a folder of manifests and packages, the
// fake installers of tests/fixtures/bin under the test builds' install helper, and an
// application with the update record, the quit gate and the runner bridge's state.

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/identity.hpp"
#include "base/process.hpp"
#include "base/semver.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/state.hpp"
#include "shell/app.hpp"
#include "test_support.hpp"
#include "updates/facility.hpp"
#include "updates/update_state.hpp"

namespace quarn::updates::test {

namespace fs = std::filesystem;
using local_runner::test::eventually;
using local_runner::test::read_file;
using local_runner::test::ScopedEnv;
using local_runner::test::TempDir;
using local_runner::test::write_file;

// Runs a program to its end; the test fails with its standard error when it fails.
inline void run_program(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = argv;
  options.stderr_mode = base::Stdio::Pipe;
  auto child = base::spawn(options);
  ASSERT_TRUE(child) << child.error();
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  auto ended = child->wait();
  ASSERT_TRUE(ended && ended->success()) << argv[0] << " " << argv[1] << " failed: " << said;
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The Debian package of this program at version (or of another name), built by dpkg-deb,
// uncompressed, with one file of filler bytes: a package larger than a few chunks. relations
// are control lines such as "Depends: x\n".
inline std::string build_package(const fs::path& work, const std::string& name, const std::string& version,
                                 std::size_t filler, const std::string& relations = "") {
  static int n = 0;
  fs::path tree = work / ("tree-" + std::to_string(++n));
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(tree / "usr/share" / name);
  write_file(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: Quarn tests <tests@quarn.invalid>\n" +
                                          relations + "Description: a release of the tests\n");
  std::string bytes;
  while (bytes.size() < filler) bytes += static_cast<char>((bytes.size() * 131 + n) % 251);
  write_file(tree / "usr/share" / name / "filler", bytes);
  fs::path deb = work / ("built-" + std::to_string(n) + ".deb");
  run_program({"dpkg-deb", "--root-owner-group", "-Znone", "--build", tree.string(), deb.string()});
  fs::remove_all(tree);
  return *read_file(deb);
}

inline const std::string kPackageName(base::kDebianPackageName);

// This build's version (base/identity.hpp), and that of a release after it, which the tests offer.
inline const std::string kRunningVersion(base::kVersion);
inline const std::string kNextVersion = [] {
  base::SemVer next = *base::SemVer::parse(base::kVersion);
  ++next.patch;
  return next.to_string();
}();

// Made once per test program: what costs a process or two to make.
struct Release {
  fs::path dir;       // served by the release server
  std::optional<TempDir> folder;
  fs::path keys;      // never served
  std::string key;    // the configured form of key a
  std::string other_key;
  std::string package;  // this program's package at kNextVersion, larger than a few chunks
  int port = 0;
  std::optional<base::Child> server;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }
  fs::path cert() const { return keys / "cert.pem"; }

  // The text of a minisign signature of bytes by key ("a" or "b"); legacy makes an "Ed" one.
  std::string sign(const std::string& bytes, const std::string& key_name = "a", bool legacy = false) const {
    static int n = 0;
    fs::path file = keys / ("signed-" + std::to_string(++n));
    write_file(file, bytes);
    std::vector<std::string> argv = {QUARN_MINISIGN, "-S", "-s", (keys / (key_name + ".key")).string(), "-m",
                                     file.string(), "-x", file.string() + ".minisig", "-t", "quarn release"};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    run_program(argv);
    return *read_file(file.string() + ".minisig");
  }

  // The system the tests' checks run on, whatever the machine is.
  static constexpr char kSystemKey[] = "linux-x86_64-debian-12";

  // A latest.json for version whose package, for kSystemKey's release, is served at package_path.
  std::string manifest(const std::string& version, const std::string& package_path,
                       const std::string& signature) const {
    base::Json json = {{"version", version},
                       {"notes", "Fixes"},
                       {"pub_date", "2026-12-01T10:00:00Z"},
                       {"platforms", {{kSystemKey, {{"url", url(package_path)}, {"signature", signature}}}}}};
    return json.dump();
  }

  void start() {
    ASSERT_GE(sodium_init(), 0);
    folder.emplace();
    keys = folder->path();
    dir = keys / "served";
    fs::create_directories(dir);
    run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                 "-keyout", (keys / "key.pem").string(), "-out", cert().string()});
    for (const char* name : {"a", "b"}) {
      run_program({QUARN_MINISIGN, "-G", "-W", "-p", (keys / (std::string(name) + ".pub")).string(), "-s",
                   (keys / (std::string(name) + ".key")).string()});
    }
    key = base64(*read_file(keys / "a.pub"));
    write_file(keys / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n");
    other_key = base64(*read_file(keys / "b.pub"));

    package = build_package(keys, kPackageName, kNextVersion, 300 * 1024);
    write_file(dir / "quarn.deb", package);

    base::SpawnOptions options;
    options.argv = {"python3", std::string(QUARN_FIXTURES_DIR) + "/updates/release_server.py", "--root",
                    dir.string(), "--cert", cert().string(), "--key", (keys / "key.pem").string()};
    options.stdin_mode = base::Stdio::Pipe;
    options.stdout_mode = base::Stdio::Pipe;
    auto child = base::spawn(options);
    ASSERT_TRUE(child) << child.error();
    std::string line;
    char c;
    while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("listening ")) << "the release server said: " << line;
    port = std::stoi(line.substr(10));
    server = std::move(*child);
  }

  void stop() {
    if (server) {
      server->stdin_pipe().reset();
      (void)server->wait();
      server.reset();
    }
    folder.reset();
  }

  // Settings that reach this server and trust its certificate.
  FacilitySettings settings(const std::string& manifest_name = "latest.json") const {
    FacilitySettings s;
    s.endpoint = url(manifest_name);
    s.public_key = key;
    s.current_version = kRunningVersion;
    s.extra_ca_file = cert().string();
    s.download_stall = std::chrono::seconds(1);
    s.os_release_files = {keys / "os-release"};
    s.package_name = kPackageName;
    s.pkexec = fs::path(QUARN_FIXTURES_DIR) / "bin" / "pkexec";
    s.install_helper = QUARN_TEST_INSTALL_HELPER;
    s.install_helper_options = {"--key", key, "--apt-get", (fs::path(QUARN_FIXTURES_DIR) / "bin" / "apt-get").string()};
    return s;
  }
};

// A platform that counts restarts too.
class CountingPlatform : public local_runner::test::FakePlatform {
 public:
  void restart() override {
    std::lock_guard<std::mutex> hold(mutex);
    ++restarts;
  }
  int restart_count() {
    std::lock_guard<std::mutex> hold(mutex);
    return restarts;
  }
  std::vector<int> exit_codes() {
    std::lock_guard<std::mutex> hold(mutex);
    return exits;
  }

 private:
  int restarts = 0;
};

// One application with the states the update commands reach; the fake installers
// log into install_log().
class UpdateWorld : public ::testing::Test {
 protected:
  UpdateWorld()
      : env_("QUARN_DESKTOP_URL", "https://app.example.test"),
        platform_(std::make_shared<CountingPlatform>()),
        app_(platform_),
        runner_(std::make_shared<local_runner::LocalRunnerState>(clock_)),
        tray_(std::make_shared<lifecycle::LocalTrayState>()),
        update_(std::make_shared<DesktopUpdateState>()),
        log_env_("FAKE_INSTALL_LOG", (temp_.path() / "install").c_str()) {
    platform_->data_dir = temp_.path() / "data";
    platform_->resources = temp_.path() / "resources";
    fs::create_directories(temp_.path() / "install");
    app_.manage(runner_);
    app_.manage(tray_);
    app_.manage(update_);
  }

  fs::path install_log() const { return temp_.path() / "install"; }

  // Each logged call of the fake installers as its program and arguments.
  std::vector<std::vector<std::string>> installer_calls() const {
    return local_runner::test::logged_calls(install_log() / "calls");
  }

  // The fake runner as the bundled one, for tests that stop local execution. Skips (or fails
  // on CI) without Node.js: callers return when the test is skipped.
  void use_fake_runner() {
    if (local_runner::test::machine_node().empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no node on PATH";
      GTEST_SKIP() << "no node on PATH";
    }
    // The shell ignores SIGPIPE; so does this program, or a write to a gone runner would end it.
    std::signal(SIGPIPE, SIG_IGN);
    local_runner::test::make_resource_dir(temp_.path() / "resources");
  }
  // The one connection of the test, its fake runner following steering.
  fs::path connect(const base::Json& steering) {
    constexpr char workspace[] = "0a1b2c3d-0000-4000-8000-00000000000a";
    fs::path dir = temp_.path() / "data" / "local-execution" / "https___app.example.test" / workspace;
    write_file(dir / "connection.json", base::Json{{"workspaceId", workspace}}.dump());
    write_file(dir / "fake-runner.json", steering.dump());
    return dir;
  }
  void TearDown() override { local_runner::test::end_children(*runner_->processes); }

  // The gate as (quit_requested, stop_attempts, exit_allowed, the runner bridge's quitting).
  std::tuple<bool, unsigned, bool, bool> gate() {
    return {tray_->quit_requested.load(), tray_->stop_attempts.load(), tray_->exit_allowed.load(),
            runner_->processes->quitting.load()};
  }

  UpdateStatus status() { return desktop_update_status(*update_); }

  TempDir temp_;
  ScopedEnv env_;
  local_runner::test::ManualClock clock_;
  std::shared_ptr<CountingPlatform> platform_;
  shell::App app_;
  std::shared_ptr<local_runner::LocalRunnerState> runner_;
  std::shared_ptr<lifecycle::LocalTrayState> tray_;
  std::shared_ptr<DesktopUpdateState> update_;
  ScopedEnv log_env_;
};

}  // namespace quarn::updates::test
