#pragma once

// The desktop's tray library, opened at run time so that the program has no link-time tie to
// it: only the handful of C functions the tray calls are looked up.

#include <span>
#include <string>

#include "base/result.hpp"

typedef struct _GtkMenu GtkMenu;

namespace quarn::local_tray {

// Tried in this order: the versioned names first, then the development links.
inline constexpr const char* kIndicatorLibraries[] = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

// The library's C interface as far as the tray uses it. The indicator is a GObject.
struct IndicatorLibrary {
  // Values of the library's category and status enumerations.
  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;

  std::string name;  // the file name that opened
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  unsigned long (*get_type)() = nullptr;  // the indicator's GType
};

// Opens the first of names that loads and has every function; the handle stays open for the
// life of the process. Fails with a text naming what was tried. From the first call on, the
// library's warning that it is deprecated is dropped; its other messages are not.
base::Result<IndicatorLibrary> open_indicator_library(std::span<const char* const> names);

}  // namespace quarn::local_tray
