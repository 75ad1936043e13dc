/*
 * Carries an update from manifest to installation: check_for_update finds it, download_update
 * fetches and verifies the bytes, and install_package hands them to the privileged helper. The
 * caller passes the settings, the found update and the verified bytes from one step to the next.
 * The stored settings are the one piece of shared state here, kept behind a mutex and given out as
 * copies. Files are written to private folders just for the programs that must read the package by
 * path.
 */
#include "updates/facility.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/files.hpp"
#include "base/run_child.hpp"
#include "base/semver.hpp"
#include "base/utf8.hpp"
#include "updates/control.hpp"
#include "updates/minisign.hpp"
#include "updates/package_file.hpp"
#include "updates/release.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kNoEndpoint = "no update endpoint is configured";
constexpr std::string_view kNoKey = "no update public key is configured";
constexpr std::string_view kOwnVersion = "the program's own version is not a semantic version: ";
constexpr std::string_view kNotDeb = "the update package is not a Debian package";
constexpr std::string_view kInstallerFailed = "the package installer failed (";
constexpr std::string_view kSignatureName = "update.deb.minisig";
constexpr std::size_t kStderrKept = 1500;

// A function-local static is built on first use and that construction is thread-safe, so a call
// during static initialization works too.
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Touch the returned reference only while holding settings_mutex, as both callers do.
FacilitySettings& stored_settings() {
  static FacilitySettings settings;
  return settings;
}

// A view, not a copy: it is valid only as long as the bytes behind it.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

base::Status run_installer(std::vector<std::string> argv) {
  base::RunOptions run;
  run.spawn.argv = std::move(argv);
  run.spawn.stdout_mode = base::Stdio::Null;
  // Standard error is drained to the end so the installer never blocks on a full pipe.
  auto ran = base::run_or_describe(std::move(run), kStderrKept, base::status_then_said(kInstallerFailed));
  if (!ran) return base::fail(std::move(ran.error()));
  return {};
}

}  // namespace

void configure_facility(FacilitySettings settings) {
  std::lock_guard<std::mutex> hold(settings_mutex());
  stored_settings() = std::move(settings);
}

// Returns a copy, so a long check or download runs without the lock and keeps its values if the
// settings are replaced meanwhile.
FacilitySettings facility_settings() {
  std::lock_guard<std::mutex> hold(settings_mutex());
  return stored_settings();
}

base::Result<std::optional<FoundUpdate>> check_for_update(const FacilitySettings& settings) {
  // Configuration faults are reported before any network traffic.
  if (settings.endpoint.empty()) return base::fail(kNoEndpoint);
  if (settings.public_key.empty()) return base::fail(kNoKey);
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
  // The view points into body, which has to stay alive while the manifest is read.
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  // Read at every check: the system may have moved to a newer release meanwhile.
  return read_release_manifest(text, *current, read_os_release(settings.os_release_files));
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
  // Runs before the signature check, so it marks the end of the transfer and not success. A failed
  // transfer never reaches it.
  if (on_end) on_end();
  // The signature comes first, so dpkg-deb is run only on bytes that the configured key vouches
  // for.
  if (auto verified = verify_minisign(*body, update.signature, settings.public_key); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto fits = check_downloaded_package(settings, update, *body, default_temp_root()); !fits) {
    return std::unexpected(fits.error());
  }
  // Moves the buffer out instead of copying it; by default a package may be as large as 512 MiB.
  return std::move(*body);
}

std::filesystem::path default_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  // Only an absolute path is taken: unset, empty or relative values such as "tmp" fall back to
  // /tmp.
  return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

base::Status check_downloaded_package(const FacilitySettings& settings, const FoundUpdate& update,
                                      std::span<const std::uint8_t> package, const std::filesystem::path& temp_root) {
  // The cheap look at the bytes comes before anything is written to disk.
  if (!is_debian_package(package)) return base::fail(kNotDeb);
  auto running = base::SemVer::parse(settings.current_version);
  if (!running) return base::fail(std::string(kOwnVersion) + running.error());
  // The copy serves the check alone; its folder object ends with this function, and the caller
  // goes on with the bytes in memory.
  auto copy = checked_copy(text_of(package), temp_root, settings.package_name, update.version, *running);
  if (!copy) return std::unexpected(copy.error());
  return {};
}

std::vector<std::string> installer_command(const FacilitySettings& settings, const std::filesystem::path& package,
                                           const std::filesystem::path& signature, const std::string& version) {
  // The order matters: pkexec takes the helper as the program to run, and the helper then sees its
  // options followed by package, signature and version.
  std::vector<std::string> argv = {settings.pkexec.string(), settings.install_helper.string()};
  argv.insert(argv.end(), settings.install_helper_options.begin(), settings.install_helper_options.end());
  argv.insert(argv.end(), {package.string(), signature.string(), version});
  return argv;
}

base::Status install_package(const FacilitySettings& settings, const FoundUpdate& update,
                             std::span<const std::uint8_t> package, const std::filesystem::path& temp_root) {
  if (!is_debian_package(package)) return base::fail(kNotDeb);
  // The folder object must live until run_installer returns, because the helper opens both files
  // by path.
  auto folder = PrivateFolder::make(temp_root);
  if (!folder) return std::unexpected(folder.error());
  const auto file = folder->path() / kPackageFileName;
  const auto signature = folder->path() / kSignatureName;
  if (auto written = write_new_file(file, text_of(package)); !written) return written;
  // The signature goes along so that the privileged side can verify the package itself instead of
  // relying on this process.
  if (auto written = write_new_file(signature, update.signature); !written) return written;
  return run_installer(installer_command(settings, file, signature, update.version));
}

}  // namespace quarn::updates
