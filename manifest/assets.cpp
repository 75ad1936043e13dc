#include "manifest/assets.hpp"

#include "origin/default_origin.hpp"

namespace quarn::manifest {

namespace embedded {
extern const unsigned char kFallbackPageTemplate[];
extern const std::size_t kFallbackPageTemplate_size;
extern const unsigned char kWindowIconRgba[];
extern const std::size_t kWindowIconRgba_size;
}  // namespace embedded

namespace {

// Stands in the page source for the built-in origin, which each program picks at link time.
constexpr std::string_view kOriginPlaceholder = "@QUARN_DEFAULT_ORIGIN@";

std::string build_page() {
  std::string page(reinterpret_cast<const char*>(embedded::kFallbackPageTemplate), embedded::kFallbackPageTemplate_size);
  for (auto at = page.find(kOriginPlaceholder); at != std::string::npos; at = page.find(kOriginPlaceholder, at + origin::default_origin().size()))
    page.replace(at, kOriginPlaceholder.size(), origin::default_origin());
  return page;
}

}  // namespace

const std::string& fallback_page() {
  static const std::string page = build_page();
  return page;
}

const std::string& asset_for_path(std::string_view) { return fallback_page(); }

// The build checks the decoded size, so the span is always whole.
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba() {
  return std::span<const std::uint8_t, kWindowIconBytes>(embedded::kWindowIconRgba, kWindowIconBytes);
}

}  // namespace quarn::manifest
