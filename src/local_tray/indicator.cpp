#include "local_tray/indicator.hpp"

#include <dlfcn.h>

namespace quarn::local_tray {

namespace {

constexpr const char* kNoLibrary = "no tray library could be opened (install libayatana-appindicator3-1); tried ";

template <class F>
bool look_up(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, symbol));
  return out != nullptr;
}

}  // namespace

base::Result<IndicatorLibrary> open_indicator_library(std::span<const char* const> names) {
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
