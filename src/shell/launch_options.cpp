/*
 * Works out the texts a launch may print in place of opening a window. One function scans the
 * arguments for an option that ends the launch, the other words the failure when no display
 * opened. Both work from their parameters and constants alone and return text, so printing and
 * exiting stay with the caller.
 */
#include "shell/launch_options.hpp"

#include "base/identity.hpp"
#include "base/utf8.hpp"
#include "shell/program_library.hpp"

namespace quarn::shell {
namespace {

std::string usage() {
  const std::string name(base::kMainBinaryName), scheme(base::kDeepLinkScheme);
  return "Usage: " + name + " [" + scheme + "://LINK]\n" + "Opens " + std::string(base::kProductName) +
         ", the desktop shell of the Quarn web application. Given a\n" + scheme +
         ":// link (a sign-in or a notification link), it hands the link to the\n"
         "instance that already runs, or opens it itself.\n\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n";
}

std::string version() { return std::string(base::kMainBinaryName) + " " + std::string(base::kVersion) + "\n"; }

// An empty variable counts as an unset one, so DISPLAY="" is reported as naming no display.
bool names_one(const char* value) { return value != nullptr && *value != '\0'; }

// The value must not be null; no_display_error passes only values that names_one accepted.
std::string shown(std::string_view variable, const char* value) {
  return std::string(variable) + " (\"" + base::decode_utf8_lossy(value) + "\")";
}

}  // namespace

std::optional<std::string> early_answer(const std::vector<std::string_view>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    // With "-- --help" the scan ends here and the program goes on.
    if (args[i] == "--") break;
    if (args[i] == kHelpOption) return usage();
    if (args[i] == kVersionOption) return version();
  }
  return std::nullopt;
}

std::string no_display_error(const char* display, const char* wayland_display) {
  constexpr std::string_view kX11 = "DISPLAY", kWayland = "WAYLAND_DISPLAY";
  std::string why;
  if (!names_one(display) && !names_one(wayland_display)) {
    why = "neither DISPLAY nor WAYLAND_DISPLAY names one";
  } else if (names_one(display) && names_one(wayland_display)) {
    why = "neither the display of " + shown(kX11, display) + " nor that of " + shown(kWayland, wayland_display) +
          " could be opened";
  } else {
    // Exactly one variable names a display here. DISPLAY ":0" alone gives: WAYLAND_DISPLAY names
    // none and the display of DISPLAY (":0") could not be opened.
    bool x11 = names_one(display);
    why = std::string(x11 ? kWayland : kX11) + " names none and the display of " +
          (x11 ? shown(kX11, display) : shown(kWayland, wayland_display)) + " could not be opened";
  }
  return std::string(kNoDisplay) + ": " + why + "; " + std::string(base::kProductName) +
         " needs a graphical session (X11 or Wayland)";
}

}  // namespace quarn::shell
