#pragma once

// The shell's own page for a window whose page could not load or stopped: plain HTML with no
// script of its own, every text from outside escaped. Its buttons are links to fixed places in
// the page itself, which the window acts on: the page carries no address to load, so no
// password in one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::shell {

struct ErrorPage {
  std::string heading;
  std::string reason;  // the engine's words
  std::string url;     // what failed, without credentials; empty: the page offers nothing to try
  std::vector<std::string> checks;
  std::string note;
  std::string button;
  std::string back;  // the link back to the application's own page; empty: none
  bool operator==(const ErrorPage&) const = default;
};

inline constexpr std::string_view kTryAgain = "Try again";
inline constexpr std::string_view kReload = "Reload";
inline constexpr std::string_view kStoppedHeading = "The page stopped unexpectedly";

// Where the page's links lead, resolved against the page's own address.
inline constexpr std::string_view kRetryHref = "#retry";
inline constexpr std::string_view kBackHref = "#back";

// The address as a person may see it: user name and password left out.
std::string address_without_credentials(std::string_view url);

// For a load of the application's own origin that failed: names the host, and QUARN_DESKTOP_URL's
// value when it is set; retried: the shell tries again by itself, and says so.
ErrorPage load_failed_page(std::string_view url, std::string_view reason, const std::optional<std::string>& setting,
                           bool retried = true);
// For a page outside the application: names the address, offers to try again or to go back.
ErrorPage foreign_failed_page(std::string_view url, std::string_view reason);
// For a page whose web process ended.
ErrorPage stopped_page(std::string_view url, std::string_view reason);

std::string error_page_html(const ErrorPage& page);

}  // namespace quarn::shell
