#pragma once

// What differs between GDK's display back-ends, kept here so that no other file takes in the
// X11 headers (their macros clash with names of ours, such as Status).

#include <cstdint>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace quarn::shell {

// The kinds of display GDK opens that the shell tells apart.
enum class DisplayKind { X11, Wayland, Other };

// Other for a null display.
DisplayKind display_kind(GdkDisplay* display);

// The X server time a startup-notification id carries ("..._TIME<time>"), 0 when it has none.
std::uint32_t startup_id_time(std::string_view id);

// Asks for the focus of native with token: on Wayland an xdg-activation token, handed to the
// compositor in place of one of GTK's own; on X11 a startup-notification id, whose time the
// request carries and whose launch feedback ends here.
void focus_with_token(GdkWindow* native, const std::string& token);

}  // namespace quarn::shell
