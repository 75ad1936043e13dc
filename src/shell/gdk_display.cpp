/*
 * Tells display back-ends apart at run time and requests focus in the way each expects.
 * focus_with_token picks its branch by display_kind, and its X11 branch gets the request's time
 * from startup_id_time.
 */
#include "shell/gdk_display.hpp"

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace quarn::shell {

DisplayKind display_kind(GdkDisplay* display) {
  if (display == nullptr) return DisplayKind::Other;
  if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
#endif
  return DisplayKind::Other;
}

std::uint32_t startup_id_time(std::string_view id) {
  constexpr std::string_view kTimeMark = "_TIME";
  // The last mark counts, since the text before it may contain the same letters: a_TIME_b_TIME42
  // gives 42.
  auto at = id.rfind(kTimeMark);
  if (at == std::string_view::npos) return 0;
  auto digits = id.substr(at + kTimeMark.size());
  // Ten digits are enough for UINT32_MAX (4294967295) and cannot overflow the 64-bit sum;
  // 9999999999 passes here but yields 0 at the final range check.
  if (digits.empty() || digits.size() > 10) return 0;
  std::uint64_t time = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return time > UINT32_MAX ? 0 : static_cast<std::uint32_t>(time);
}

void focus_with_token(GdkWindow* native, const std::string& token) {
  GdkDisplay* display = gdk_window_get_display(native);
  switch (display_kind(display)) {
    case DisplayKind::Wayland:
#ifdef GDK_WINDOWING_WAYLAND
      // The next focus request takes this token, in place of one GTK would ask for itself.
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
      gdk_window_focus(native, GDK_CURRENT_TIME);
      return;
    case DisplayKind::X11: {
      std::uint32_t time = startup_id_time(token);
      // Zero means the token carried no time, so the user time stays untouched and the focus
      // request uses the current event's time.
      if (time) gdk_x11_window_set_user_time(native, time);
      gdk_notify_startup_complete_with_id(token.c_str());
      gdk_window_focus(native, time ? time : gtk_get_current_event_time());
      return;
    }
    case DisplayKind::Other:
      gdk_window_focus(native, gtk_get_current_event_time());
      return;
  }
}

}  // namespace quarn::shell
