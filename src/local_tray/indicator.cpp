/*
 * Loads a tray library at run time and gathers its C functions into a table of pointers.
 * Candidates are tried in the caller's order, and each failure adds its reason to a running text
 * that becomes the error once none is left. The log filter goes in before the first load.
 */
#include "local_tray/indicator.hpp"

#include <dlfcn.h>
#include <glib.h>

#include <string_view>

namespace quarn::local_tray {

namespace {

constexpr const char* kNoLibrary = "no tray library could be opened (install libayatana-appindicator3-1); tried ";

constexpr const char* kLibraryLogDomain = "libayatana-appindicator";
constexpr std::string_view kDeprecationWarning =
    "libayatana-appindicator is deprecated. Please use libayatana-appindicator-glib in newly written code.";

// Debian 13's library says this at every start, pointing at a successor that Debian does not
// ship: nothing a person can act on. Every other message of the library still goes out.
void drop_deprecation_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // The null test comes first: comparing a null message would build a string_view from it, which
  // is undefined.
  if (message != nullptr && message == kDeprecationWarning) return;
  g_log_default_handler(domain, level, message, nullptr);
}

void quiet_deprecation_warning() {
  // The static initialiser runs once, so repeated calls do not stack handlers.
  static const unsigned handler =
      g_log_set_handler(kLibraryLogDomain, G_LOG_LEVEL_WARNING, drop_deprecation_warning, nullptr);
  (void)handler;
}

template <class F>
bool look_up(void* handle, const char* symbol, F& out) {
  // The cast takes its type from the field passed in; nothing checks it against the library's real
  // signature.
  out = reinterpret_cast<F>(dlsym(handle, symbol));
  return out != nullptr;
}

}  // namespace

base::Result<IndicatorLibrary> open_indicator_library(std::span<const char* const> names) {
  quiet_deprecation_warning();
  std::string tried;
  for (const char* name : names) {
    if (!tried.empty()) tried += ", ";
    tried += name;
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      tried += std::string(" (") + (why ? why : "not found") + ")";
      continue;
    }
    // Fresh for each candidate, so no pointer into a library closed below carries over to the
    // next.
    IndicatorLibrary lib;
    lib.name = name;
    if (look_up(handle, "app_indicator_new", lib.indicator_new) &&
        look_up(handle, "app_indicator_set_status", lib.set_status) &&
        look_up(handle, "app_indicator_set_menu", lib.set_menu) &&
        look_up(handle, "app_indicator_set_title", lib.set_title) &&
        look_up(handle, "app_indicator_get_type", lib.get_type)) {
      return lib;
    }
    tried += " (a function is missing)";
    dlclose(handle);
  }
  return base::fail(kNoLibrary + tried);
}

}  // namespace quarn::local_tray
