#pragma once

// The shell's own page for a window whose page could not load or stopped: plain HTML with no
// script of its own, every text from outside escaped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::shell {

struct ErrorPage {
  std::string heading;
  std::string reason;  // the engine's words
  std::string url;     // what failed; the button loads it again
  std::vector<std::string> checks;
  std::string note;
  std::string button;
};

inline constexpr std::string_view kTryAgain = "Try again";
inline constexpr std::string_view kReload = "Reload";
inline constexpr std::string_view kStoppedHeading = "The page stopped unexpectedly";

// For a load that failed: names the host, and QUARN_DESKTOP_URL's value when it is set.
ErrorPage load_failed_page(std::string_view url, std::string_view reason, const std::optional<std::string>& setting);
// For a page whose web process ended.
ErrorPage stopped_page(std::string_view url, std::string_view reason);

std::string error_page_html(const ErrorPage& page);

}  // namespace quarn::shell
