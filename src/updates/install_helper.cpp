#include "updates/install_helper.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/identity.hpp"
#include "base/process.hpp"
#include "base/run_child.hpp"
#include "base/utf8.hpp"
#include "updates/control.hpp"
#include "updates/minisign.hpp"
#include "updates/package_file.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kUsage = "usage: " QUARN_MAIN_BINARY_NAME "-install PACKAGE SIGNATURE VERSION";
constexpr std::string_view kTestUsage =
    "usage: " QUARN_MAIN_BINARY_NAME "-install [--key BASE64] [--apt-get PATH] PACKAGE SIGNATURE VERSION";
constexpr std::string_view kNoPackage = "the update package is not a readable file of at most 512 MiB: ";
constexpr std::string_view kNoSignature = "the update signature is not a readable file of at most 16 KiB: ";
constexpr std::string_view kNotDeb = "the update package is not a Debian package";
constexpr std::string_view kNoAptGet = "cannot run apt-get: ";
constexpr std::string_view kAptGetEnded = "apt-get ended with ";
constexpr std::string_view kAptGetFailed = "apt-get did not install the update: ";
constexpr std::size_t kMaxPackage = 512ull * 1024 * 1024;
constexpr std::size_t kMaxSignature = 16 * 1024;
// What apt-get says is kept for the summary of a failure; the rest is read and dropped.
constexpr std::size_t kAptOutputKept = 256 * 1024;

// The caller's words (paths, the checks' texts) go out as one escaped line.
int refuse(std::string_view fixed, std::string_view outside = {}) {
  base::diagnostic(fixed, outside);
  return kHelperRefused;
}

// The folder of the package's copy, removed when SIGTERM or SIGHUP ends the helper. The signals
// are blocked in every thread but the one that waits for them.
struct FolderOnSignal {
  std::mutex mutex;
  std::filesystem::path folder;

  static FolderOnSignal& get() {
    static auto* const watch = new FolderOnSignal();  // never destroyed: the waiting thread uses it
    return *watch;
  }

  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
  }

  void start() {
    sigset_t set = signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
      std::thread([this, set] {
        int got = 0;
        while (sigwait(&set, &got) != 0) {
        }
        {
          std::lock_guard<std::mutex> hold(mutex);
          std::error_code ignored;
          if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
        }
        std::_Exit(128 + got);
      }).detach();
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }

  void set(std::filesystem::path path) {
    std::lock_guard<std::mutex> hold(mutex);
    folder = std::move(path);
  }
};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class F>
void each_line(std::string_view text, F&& take) {
  while (!text.empty()) {
    auto end = text.find('\n');
    take(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// What apt-get said of an install it refused or that failed, as one line: the dependencies it
// could not satisfy, what it would have removed and its errors, else the last line it said.
std::string apt_failure_summary(std::string_view out, std::string_view err) {
  std::string summary;
  auto keep = [&](std::string_view line) {
    if (!summary.empty()) summary += "; ";
    summary += base::trim_ascii_space(line);
  };
  // Each dependency it cannot satisfy is an indented "package : Depends: ..." line, the
  // package's further ones indented more; its lists of packages are indented without a colon,
  // and of them only the list of those it would have to remove matters.
  bool removals = false;
  each_line(out, [&](std::string_view line) {
    if (!line.starts_with(' ')) {
      removals = line == "The following packages will be REMOVED:";
    } else if (line.find(": ") != std::string_view::npos) {
      keep(line);
    } else if (removals) {
      keep("it would remove " + std::string(base::trim_ascii_space(line)));
    }
  });
  // An error may go on over indented lines (Debian 13's solver explains itself so).
  bool error = false;
  each_line(err, [&](std::string_view line) {
    error = line.starts_with("E: ") || line.starts_with("Error: ") || (error && line.starts_with(' '));
    if (error) keep(line);
  });
  if (!summary.empty()) return summary;
  std::string_view last;
  auto take_last = [&](std::string_view line) {
    if (!base::trim_ascii_space(line).empty()) last = base::trim_ascii_space(line);
  };
  each_line(out, take_last);
  each_line(err, take_last);
  return std::string(last);
}

}  // namespace

base::Result<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args, HelperSettings& settings) {
  const std::string_view usage = settings.takes_test_options ? kTestUsage : kUsage;
  std::size_t at = 0;
  while (settings.takes_test_options && at + 1 < args.size() && args[at].starts_with("--")) {
    if (args[at] == "--key") {
      settings.public_key = args[at + 1];
    } else if (args[at] == "--apt-get") {
      settings.apt_get = args[at + 1];
    } else {
      return base::fail(std::string(usage));
    }
    at += 2;
  }
  if (args.size() - at != 3) return base::fail(std::string(usage));
  for (std::size_t i = at; i < args.size(); ++i) {
    if (args[i].empty() || args[i].starts_with("-")) return base::fail(std::string(usage));
  }
  return HelperRequest{args[at], args[at + 1], args[at + 2]};
}

int run_install_helper(const HelperSettings& settings, const HelperRequest& request) {
  ::umask(077);
  // Each is read once, into memory; from here on the user's files no longer matter.
  auto signature = base::read_regular_file(request.signature, kMaxSignature);
  if (!signature) return refuse(kNoSignature, request.signature.string());
  auto package = base::read_regular_file(request.package, kMaxPackage);
  if (!package) return refuse(kNoPackage, request.package.string());
  if (!is_debian_package(bytes_of(*package))) return refuse(kNotDeb);
  if (auto verified = verify_minisign(bytes_of(*package), *signature, settings.public_key); !verified) {
    return refuse({}, verified.error());
  }

  auto folder = checked_copy(*package, settings.work_root, settings.package_name, request.version, settings.running);
  if (!folder) return refuse({}, folder.error());
  FolderOnSignal::get().set(folder->path());
  package.reset();
  const auto copy = folder->path() / kPackageFileName;

  // apt-get resolves the package's dependencies from the system's sources and refuses, before
  // it unpacks anything, what it cannot satisfy or could satisfy only by removing a package;
  // dpkg alone would unpack first and leave the program half-installed.
  base::RunOptions run;
  run.spawn.argv = {settings.apt_get.string(), "install", "--yes", "--no-remove", copy.string()};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("DEBIAN_FRONTEND=")) env.emplace_back(*entry);
  }
  // Nobody is there to answer a question of a package's configuration.
  env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  run.spawn.env = std::move(env);
  run.spawn.stdout_mode = base::Stdio::Pipe;
  run.spawn.stderr_mode = base::Stdio::Pipe;
  run.out.keep = kAptOutputKept;
  run.err.keep = kAptOutputKept;
  auto ran = base::run_child(std::move(run));
  if (!ran) return refuse(kNoAptGet, ran.error().text);
  const base::ExitStatus& ended = ran->status;
  if (ended.success()) return 0;
  base::diagnostic(kAptGetFailed, apt_failure_summary(ran->out.bytes, ran->err.bytes));
  if (auto code = ended.code()) return *code;
  return refuse(kAptGetEnded, ended.to_string());
}

int install_helper_main(int argc, char** argv, HelperSettings settings) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto request = parse_helper_arguments(args, settings);
  if (!request) {
    base::diagnostic({}, request.error());
    return kHelperUsage;
  }
  FolderOnSignal::get().start();
  int status = run_install_helper(settings, *request);
  FolderOnSignal::get().set({});
  return status;
}

}  // namespace quarn::updates
