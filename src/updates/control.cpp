#include "updates/control.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/ascii.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace quarn::updates {

namespace {

constexpr std::string_view kUnreadable = "the update package's control fields cannot be read: ";
constexpr std::string_view kOtherPackage = "the update package is ";
constexpr std::string_view kNotSemver = "the update package's version is not a semantic version: ";
constexpr std::string_view kNotAnnounced = "the update package is version ";
constexpr std::string_view kNotNewer = "the update package's version ";
constexpr std::string_view kDpkgDebFailed = "dpkg-deb cannot read the update package (";
// Two short fields; anything longer is not what dpkg-deb prints for them.
constexpr std::size_t kMaxOutput = 4096;
constexpr std::size_t kStderrKept = 500;

bool printable_value(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

std::string drain(base::Fd& fd, std::size_t keep, bool& overflow) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t room = keep - out.size();
    if (static_cast<std::size_t>(n) > room) overflow = true;
    out.append(buffer, std::min(static_cast<std::size_t>(n), room));
  }
  return out;
}

}  // namespace

base::Result<PackageControl> parse_control_fields(std::string_view text) {
  std::optional<std::string> package;
  std::optional<std::string> version;
  if (text.empty() || !text.ends_with('\n')) return base::fail(std::string(kUnreadable) + "no complete fields");
  text.remove_suffix(1);
  while (true) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail(std::string(kUnreadable) + "a line is not a field");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.starts_with(' ')) return base::fail(std::string(kUnreadable) + "a field has no value");
    value.remove_prefix(1);
    if (!printable_value(value)) return base::fail(std::string(kUnreadable) + "a field's value is not one word");
    std::optional<std::string>* slot = base::ascii_equal_ignoring_case(name, "Package")   ? &package
                                       : base::ascii_equal_ignoring_case(name, "Version") ? &version
                                                                    : nullptr;
    if (slot == nullptr) return base::fail(std::string(kUnreadable) + "an unexpected field");
    if (*slot) return base::fail(std::string(kUnreadable) + "a field given twice");
    *slot = std::string(value);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!package) return base::fail(std::string(kUnreadable) + "no Package field");
  if (!version) return base::fail(std::string(kUnreadable) + "no Version field");
  return PackageControl{std::move(*package), std::move(*version)};
}

base::Status check_package_control(const PackageControl& control, std::string_view package_name,
                                   std::string_view announced, const base::SemVer& running) {
  if (control.package != package_name) {
    return base::fail(std::string(kOtherPackage) + control.package + ", not " + std::string(package_name));
  }
  if (control.version != announced) {
    return base::fail(std::string(kNotAnnounced) + control.version + ", not the announced " + std::string(announced));
  }
  auto version = base::SemVer::parse(control.version);
  if (!version) return base::fail(std::string(kNotSemver) + control.version);
  if (*version <= running) {
    return base::fail(std::string(kNotNewer) + control.version + " is not newer than the running " +
                      running.to_string());
  }
  return {};
}

base::Result<PackageControl> read_package_control(const std::filesystem::path& package) {
  base::SpawnOptions options;
  options.argv = {std::string(kDpkgDeb), "-f", package.string(), "Package", "Version"};
  options.stdout_mode = base::Stdio::Pipe;
  options.stderr_mode = base::Stdio::Pipe;
  auto child = base::spawn(options);
  if (!child) return std::unexpected(child.error());
  // dpkg-deb says at most a line on standard error, which the pipe holds while its output is read.
  bool overflow = false;
  std::string out = drain(child->stdout_pipe(), kMaxOutput, overflow);
  bool ignored = false;
  std::string said(base::trim_ascii_space(drain(child->stderr_pipe(), kStderrKept, ignored)));
  auto ended = child->wait();
  if (!ended) return std::unexpected(ended.error());
  if (!ended->success()) {
    std::string text = std::string(kDpkgDebFailed) + ended->to_string() + ")";
    if (!said.empty()) text += ": " + said;
    return base::fail(std::move(text));
  }
  if (overflow) return base::fail(std::string(kUnreadable) + "too long");
  return parse_control_fields(out);
}

}  // namespace quarn::updates
