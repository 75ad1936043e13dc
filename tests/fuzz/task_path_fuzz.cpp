// The notification task path check over arbitrary text: "path", or "path\0base" to join it onto
// a base of the input's own besides the fixed ones. A path is accepted exactly when it is
// "/<piece>/home" or "/<piece>/tasks/<piece>" with pieces of ASCII letters, digits, "-" and
// "_"; an accepted path, joined onto a base, keeps the base's scheme, credentials, host and
// port, becomes the whole path with no query or fragment, and reaches the page's navigation
// script as a plain string literal. A refused path is refused before the base is looked at.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "fuzz_check.hpp"
#include "notifications/task.hpp"

using namespace quarn;

namespace {

constexpr std::string_view kPieceBytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Counts slashes and looks at fixed places instead of splitting into pieces.
bool has_task_shape(std::string_view path) {
  if (!path.starts_with('/') || path.ends_with('/') || path.find("//") != std::string_view::npos) return false;
  std::string allowed = std::string(kPieceBytes) + "/";
  if (path.find_first_not_of(allowed) != std::string_view::npos) return false;
  auto slashes = std::count(path.begin(), path.end(), '/');
  auto second = path.find('/', 1);
  if (slashes == 2) return path.substr(second) == "/home";
  if (slashes == 3) return path.substr(second, 7) == "/tasks/";
  return false;
}

void check_joined(const base::Url& base, std::string_view path) {
  auto target = notifications::task_target(base.href(), path);
  if (!target) {
    // Only a base that cannot take a path of its own may refuse an accepted path.
    FUZZ_CHECK(base.has_opaque_path());
    return;
  }
  FUZZ_CHECK(target->pathname() == path);
  FUZZ_CHECK(!target->query() && !target->fragment());
  FUZZ_CHECK(target->scheme() == base.scheme() && target->hostname() == base.hostname() &&
             target->port() == base.port());
  FUZZ_CHECK(target->username() == base.username() && target->password() == base.password());
  auto base_origin = base.origin();
  if (!base_origin.is_opaque()) FUZZ_CHECK(target->origin() == base_origin);
  FUZZ_CHECK(notifications::route_of(*target) == path);
  FUZZ_CHECK(notifications::navigation_script(notifications::route_of(*target)) ==
             "(window.__quarnNavigate || function (p) { location.assign(p); })(\"" + std::string(path) + "\")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const fixed_bases[] = {
      "https://app.quarn.example",
      "https://app.quarn.example/prefix/desktop/?tab=1#top",
      "http://127.0.0.1:8443/base/",
      "https://user:secret@[::1]:9/p?q",
      "https://bücher.example/",
  };
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\0');
  std::string_view path = text.substr(0, split);

  const bool accepted = notifications::is_task_path(path);
  FUZZ_CHECK(accepted == has_task_shape(path));
  if (!accepted) {
    auto refused = notifications::task_target("not a url", path);
    FUZZ_CHECK(!refused && refused.error() == notifications::kInvalidTaskPath);
    return 0;
  }
  for (const char* fixed : fixed_bases) {
    auto base = base::Url::parse(fixed);
    FUZZ_CHECK(base.has_value());
    check_joined(*base, path);
  }
  if (split != std::string_view::npos) {
    // A file base whose path begins with a drive letter keeps that letter: no web app is there.
    auto base = base::Url::parse(text.substr(split + 1));
    if (base && base->scheme() != "file") check_joined(*base, path);
  }
  return 0;
}
