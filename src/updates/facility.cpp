#include "updates/facility.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/semver.hpp"
#include "base/utf8.hpp"
#include "updates/minisign.hpp"
#include "updates/release.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kNoEndpoint = "no update endpoint is configured";
constexpr std::string_view kNoKey = "no update public key is configured";
constexpr std::string_view kOwnVersion = "the program's own version is not a semantic version: ";
constexpr std::string_view kNotDeb = "the update package is not a Debian package";
constexpr std::string_view kNoFolder = "cannot make a folder for the update package: ";
constexpr std::string_view kNoWrite = "cannot write the update package: ";
constexpr std::string_view kInstallerFailed = "the package installer failed (";
constexpr std::string_view kPackageName = "update.deb";
constexpr std::size_t kStderrKept = 1500;
// An ar archive whose first member is debian-binary.
constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::string_view kDebFirstMember = "debian-binary";

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
FacilitySettings& stored_settings() {
  static FacilitySettings settings;
  return settings;
}

bool is_debian_package(std::span<const std::uint8_t> bytes) {
  const std::size_t need = kArMagic.size() + kDebFirstMember.size();
  if (bytes.size() < need) return false;
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), need);
  return head.starts_with(kArMagic) && head.substr(kArMagic.size()) == kDebFirstMember;
}

std::string read_head(base::Fd& fd, std::size_t keep) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Drained to the end so the installer never blocks on a full pipe.
    if (out.size() < keep) out.append(buffer, std::min(static_cast<std::size_t>(n), keep - out.size()));
  }
  return out;
}

base::Status run_installer(const std::filesystem::path& package, bool as_root) {
  base::SpawnOptions options;
  options.argv = installer_command(package, as_root);
  options.stdout_mode = base::Stdio::Null;
  options.stderr_mode = base::Stdio::Pipe;
  auto child = base::spawn(options);
  if (!child) return std::unexpected(child.error());
  std::string said(base::trim_ascii_space(read_head(child->stderr_pipe(), kStderrKept)));
  auto ended = child->wait();
  if (!ended) return std::unexpected(ended.error());
  if (ended->success()) return {};
  std::string text = std::string(kInstallerFailed) + ended->to_string() + ")";
  if (!said.empty()) text += ": " + said;
  return base::fail(std::move(text));
}

}  // namespace

void configure_facility(FacilitySettings settings) {
  std::lock_guard<std::mutex> hold(settings_mutex());
  stored_settings() = std::move(settings);
}

FacilitySettings facility_settings() {
  std::lock_guard<std::mutex> hold(settings_mutex());
  return stored_settings();
}

base::Result<std::optional<FoundUpdate>> check_for_update(const FacilitySettings& settings) {
  if (settings.endpoint.empty()) return base::fail(std::string(kNoEndpoint));
  if (settings.public_key.empty()) return base::fail(std::string(kNoKey));
  auto current = base::SemVer::parse(settings.current_version);
  if (!current) return base::fail(std::string(kOwnVersion) + current.error());

  HttpRequest request;
  request.url = settings.endpoint;
  request.what = "Release manifest request";
  request.timeout = settings.check_timeout;
  request.max_bytes = kMaxManifestBytes;
  request.extra_ca_file = settings.extra_ca_file;
  auto body = http_get(request);
  if (!body) return std::unexpected(body.error());
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  return read_release_manifest(text, *current);
}

base::Result<std::vector<std::uint8_t>> download_update(const FacilitySettings& settings, const FoundUpdate& update,
                                                        const ChunkCallback& on_chunk,
                                                        const std::function<void()>& on_end) {
  HttpRequest request;
  request.url = update.url;
  request.what = "Download request";
  // No overall limit: a large package on a slow line may take long, a dead one ends here.
  request.stall_after = settings.download_stall;
  request.max_bytes = settings.max_package_bytes;
  request.extra_ca_file = settings.extra_ca_file;
  auto body = http_get(request, on_chunk);
  if (!body) return std::unexpected(body.error());
  if (on_end) on_end();
  if (auto verified = verify_minisign(*body, update.signature, settings.public_key); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(*body);
}

InstallOptions default_install_options() {
  InstallOptions options;
  options.as_root = ::geteuid() == 0;
  const char* tmp = std::getenv("TMPDIR");
  options.temp_root = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  return options;
}

std::vector<std::string> installer_command(const std::filesystem::path& package, bool as_root) {
  if (as_root) return {"dpkg", "-i", package.string()};
  return {"pkexec", "dpkg", "-i", package.string()};
}

base::Status install_package(std::span<const std::uint8_t> package, const InstallOptions& options) {
  if (!is_debian_package(package)) return base::fail(std::string(kNotDeb));

  std::string pattern = (options.temp_root / "quarn-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(std::string(kNoFolder) + base::os_error_text(errno));
  const std::filesystem::path folder = pattern;
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{folder};

  const auto file = folder / kPackageName;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(std::string(kNoWrite) + base::os_error_text(errno));
  base::Fd owned(fd);
  std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
  if (int err = base::write_all(fd, bytes); err != 0) return base::fail(std::string(kNoWrite) + base::os_error_text(err));
  if (::fsync(fd) != 0) return base::fail(std::string(kNoWrite) + base::os_error_text(errno));
  owned.reset();
  return run_installer(file, options.as_root);
}

}  // namespace quarn::updates
