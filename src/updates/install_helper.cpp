#include "updates/install_helper.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "base/files.hpp"
#include "base/identity.hpp"
#include "base/process.hpp"
#include "base/run_child.hpp"
#include "updates/control.hpp"
#include "updates/minisign.hpp"
#include "updates/package_file.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kUsage = "usage: " QUARN_MAIN_BINARY_NAME "-install PACKAGE SIGNATURE VERSION";
constexpr std::string_view kTestUsage =
    "usage: " QUARN_MAIN_BINARY_NAME "-install [--key BASE64] [--dpkg PATH] PACKAGE SIGNATURE VERSION";
constexpr std::string_view kNoPackage = "the update package is not a readable file of at most 512 MiB: ";
constexpr std::string_view kNoSignature = "the update signature is not a readable file of at most 16 KiB: ";
constexpr std::string_view kNotDeb = "the update package is not a Debian package";
constexpr std::string_view kNoDpkg = "cannot run dpkg: ";
constexpr std::size_t kMaxPackage = 512ull * 1024 * 1024;
constexpr std::size_t kMaxSignature = 16 * 1024;

int refuse(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return kHelperRefused;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

base::Result<HelperRequest> parse_helper_arguments(const std::vector<std::string>& args, HelperSettings& settings) {
  const std::string_view usage = settings.takes_test_options ? kTestUsage : kUsage;
  std::size_t at = 0;
  while (settings.takes_test_options && at + 1 < args.size() && args[at].starts_with("--")) {
    if (args[at] == "--key") {
      settings.public_key = args[at + 1];
    } else if (args[at] == "--dpkg") {
      settings.dpkg = args[at + 1];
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
  if (!signature) return refuse(std::string(kNoSignature) + request.signature.string());
  auto package = base::read_regular_file(request.package, kMaxPackage);
  if (!package) return refuse(std::string(kNoPackage) + request.package.string());
  if (!is_debian_package(bytes_of(*package))) return refuse(kNotDeb);
  if (auto verified = verify_minisign(bytes_of(*package), *signature, settings.public_key); !verified) {
    return refuse(verified.error());
  }

  auto folder = checked_copy(*package, settings.work_root, settings.package_name, request.version, settings.running);
  if (!folder) return refuse(folder.error());
  package.reset();
  const auto copy = folder->path() / kPackageFileName;

  base::RunOptions run;
  run.spawn.argv = {settings.dpkg.string(), "-i", copy.string()};
  run.spawn.stdout_mode = base::Stdio::Inherit;
  run.spawn.stderr_mode = base::Stdio::Inherit;
  auto ran = base::run_child(std::move(run));
  if (!ran) return refuse(std::string(kNoDpkg) + ran.error().text);
  const base::ExitStatus& ended = ran->status;
  if (ended.success()) return 0;
  if (auto code = ended.code()) return *code;
  return refuse("dpkg ended with " + ended.to_string());
}

int install_helper_main(int argc, char** argv, HelperSettings settings) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto request = parse_helper_arguments(args, settings);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().c_str());
    return kHelperUsage;
  }
  return run_install_helper(settings, *request);
}

}  // namespace quarn::updates
