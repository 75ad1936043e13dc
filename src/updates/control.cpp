/*
 * Runs dpkg-deb on a package file, parses the two fields it prints and decides whether they
 * describe the announced update. checked_copy joins these steps: it writes the bytes into a fresh
 * private folder, reads the fields back from that file and compares them with the expected name,
 * the announced version and the running version. Each step returns a result, and the first failure
 * ends the chain with its own display text. The functions share no mutable state.
 */
#include "updates/control.hpp"

#include <optional>

#include "base/ascii.hpp"
#include "base/run_child.hpp"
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

// Accepts one or more bytes from 0x21 to 0x7e, so "1.4.0" passes while "1.4 0", a tab or a
// non-ASCII byte fails.
bool printable_value(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<PackageControl> parse_control_fields(std::string_view text) {
  std::optional<std::string> package;
  std::optional<std::string> version;
  // The closing newline shows that the last line is complete; output that stops in mid-line is
  // refused.
  if (text.empty() || !text.ends_with('\n')) return base::fail(std::string(kUnreadable) + "no complete fields");
  // Without this the loop would meet an empty line at the end and reject it for having no colon.
  text.remove_suffix(1);
  while (true) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The first colon splits the line, so a value may hold more of them, as the Debian version
    // "1:2.0" does.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail(std::string(kUnreadable) + "a line is not a field");
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.starts_with(' ')) return base::fail(std::string(kUnreadable) + "a field has no value");
    // Exactly one space is dropped; a second one stays in the value and fails printable_value.
    value.remove_prefix(1);
    if (!printable_value(value)) return base::fail(std::string(kUnreadable) + "a field's value is not one word");
    // The name selects where the value goes, so one test catches a repeat of either field.
    std::optional<std::string>* slot = base::ascii_equal_ignoring_case(name, "Package")   ? &package
                                       : base::ascii_equal_ignoring_case(name, "Version") ? &version
                                                                    : nullptr;
    if (slot == nullptr) return base::fail(std::string(kUnreadable) + "an unexpected field");
    if (*slot) return base::fail(std::string(kUnreadable) + "a field given twice");
    *slot = std::string(value);
    // Tested after the line is stored, because the last line has no newline behind it any more.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (!package) return base::fail(std::string(kUnreadable) + "no Package field");
  if (!version) return base::fail(std::string(kUnreadable) + "no Version field");
  return PackageControl{std::move(*package), std::move(*version)};
}

base::Status check_package_control(const PackageControl& control, std::string_view package_name,
                                   std::string_view announced, const base::SemVer& running) {
  // With 1.4.0 running and 1.5.0 announced, a package at "1.5.0" passes, while "1.5.0-1" already
  // fails the text comparison.
  if (control.package != package_name) {
    return base::fail(std::string(kOtherPackage) + control.package + ", not " + std::string(package_name));
  }
  if (control.version != announced) {
    return base::fail(std::string(kNotAnnounced) + control.version + ", not the announced " + std::string(announced));
  }
  auto version = base::SemVer::parse(control.version);
  if (!version) return base::fail(std::string(kNotSemver) + control.version);
  // An equal version is refused too, so the running release is not installed over itself.
  if (*version <= running) {
    return base::fail(std::string(kNotNewer) + control.version + " is not newer than the running " +
                      running.to_string());
  }
  return {};
}

base::Result<PackageControl> read_package_control(const std::filesystem::path& package) {
  base::RunOptions run;
  run.spawn.argv = {std::string(kDpkgDeb), "-f", package.string(), "Package", "Version"};
  run.spawn.stdout_mode = base::Stdio::Pipe;
  run.out.keep = kMaxOutput;
  auto ran = base::run_or_describe(std::move(run), kStderrKept, base::status_then_said(kDpkgDebFailed));
  if (!ran) return base::fail(std::move(ran.error()));
  // More was read than kept. The kept part could still end on a newline and parse, so it is
  // refused before parsing.
  if (ran->out.read > ran->out.bytes.size()) return base::fail(std::string(kUnreadable) + "too long");
  const std::string& out = ran->out.bytes;
  return parse_control_fields(out);
}

base::Result<PrivateFolder> checked_copy(std::string_view package, const std::filesystem::path& root,
                                         std::string_view package_name, std::string_view announced,
                                         const base::SemVer& running) {
  auto folder = PrivateFolder::make(root);
  if (!folder) return std::unexpected(folder.error());
  const auto file = folder->path() / kPackageFileName;
  if (auto written = write_new_file(file, package); !written) return std::unexpected(written.error());
  // The fields are read from the file just written, so the verdict applies to the copy that is
  // handed back.
  auto control = read_package_control(file);
  if (!control) return std::unexpected(control.error());
  if (auto fits = check_package_control(*control, package_name, announced, running); !fits) {
    return std::unexpected(fits.error());
  }
  return folder;
}

}  // namespace quarn::updates
