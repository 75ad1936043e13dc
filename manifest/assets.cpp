/*
 * Turns a page template embedded in the program into one finished page and gives that page out for
 * any asset path, whatever it is. The two placeholders are filled in on first use, and later calls
 * share the same string. The icons skip this step and are handed out straight from their embedded
 * bytes.
 */
#include "manifest/assets.hpp"

#include "base/identity.hpp"
#include "origin/default_origin.hpp"

namespace quarn::manifest {

namespace embedded {
// Declared without bounds, so sizeof cannot be used on these arrays; each length comes from the
// _size constant beside it.
extern const unsigned char kFallbackPageTemplate[];
extern const std::size_t kFallbackPageTemplate_size;
extern const unsigned char kWindowIconRgba[];
extern const std::size_t kWindowIconRgba_size;
extern const unsigned char kDesktopIcon32Png[];
extern const std::size_t kDesktopIcon32Png_size;
extern const unsigned char kDesktopIcon128Png[];
extern const std::size_t kDesktopIcon128Png_size;
extern const unsigned char kDesktopIcon256Png[];
extern const std::size_t kDesktopIcon256Png_size;
}  // namespace embedded

namespace {

// Stands in the page source for the built-in origin, which each program picks at link time.
constexpr std::string_view kOriginPlaceholder = "@QUARN_DEFAULT_ORIGIN@";
// Stands in for the product's name (base/identity.hpp).
constexpr std::string_view kProductNamePlaceholder = "@QUARN_PRODUCT_NAME@";

// The search resumes behind the inserted value, so a value that contained the placeholder would
// not be replaced again without end: 20 characters put in at 100 continue at 120.
void replace_all(std::string& page, std::string_view placeholder, std::string_view value) {
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + value.size()))
    page.replace(at, placeholder.size(), value);
}

std::string build_page() {
  std::string page(reinterpret_cast<const char*>(embedded::kFallbackPageTemplate), embedded::kFallbackPageTemplate_size);
  replace_all(page, kOriginPlaceholder, origin::default_origin());
  replace_all(page, kProductNamePlaceholder, base::kProductName);
  return page;
}

}  // namespace

// The static is built once, even if several threads make the first call together, and the
// reference stays good until the program exits.
const std::string& fallback_page() {
  static const std::string page = build_page();
  return page;
}

const std::string& asset_for_path(std::string_view) { return fallback_page(); }

// The build checks the decoded size, so the span is always whole.
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba() {
  return std::span<const std::uint8_t, kWindowIconBytes>(embedded::kWindowIconRgba, kWindowIconBytes);
}

std::vector<shell::DesktopIcon> desktop_icons() {
  return {{32, {embedded::kDesktopIcon32Png, embedded::kDesktopIcon32Png_size}},
          {128, {embedded::kDesktopIcon128Png, embedded::kDesktopIcon128Png_size}},
          {256, {embedded::kDesktopIcon256Png, embedded::kDesktopIcon256Png_size}}};
}

}  // namespace quarn::manifest
