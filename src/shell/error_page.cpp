/*
 * Builds the data of an error page and renders it as one HTML string. load_failed_page and
 * foreign_failed_page both start from failed_page and add their own note, check or back link,
 * while stopped_page fills its fields itself. All of them store plain text: escaping happens once,
 * in error_page_html through append_escaped, so text escaped earlier would show its entities to
 * the user. The page's own address goes through address_without_credentials before it is stored.
 */
#include "shell/error_page.hpp"

#include "base/identity.hpp"
#include "base/url.hpp"
#include "origin/base_url_value.hpp"

namespace quarn::shell {
namespace {

constexpr std::string_view kStyle =
    "html{background:#f6f7f9;color:#1d1f24;font:15px/1.5 sans-serif}"
    "main{max-width:560px;margin:12vh auto 0;padding:0 24px}"
    "h1{font-size:22px;font-weight:600;margin:0 0 12px}"
    "p,li{margin:0 0 8px}ul{padding-left:20px;margin:16px 0}"
    ".reason{color:#a31515}.url{color:#5b616b;font-size:13px;word-break:break-all}"
    ".button{display:inline-block;margin-top:16px;padding:7px 18px;border-radius:5px;background:#2d5bd3;"
    "color:#fff;text-decoration:none}";

// Escapes both kinds of quote as well, so the result fits quoted attributes and element text
// alike: R&D becomes R&amp;D. Working byte by byte keeps UTF-8 intact, since its multi-byte
// sequences contain no ASCII bytes.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// open and close are written as they are, so they must be fixed markup. Empty text writes nothing,
// which is how an unset reason or note leaves no empty paragraph.
void element(std::string& out, std::string_view open, std::string_view text, std::string_view close) {
  if (text.empty()) return;
  out += open;
  append_escaped(out, text);
  out += close;
}

// Only text is escaped; id and href must be constants that need no escaping.
void link(std::string& out, std::string_view id, std::string_view href, std::string_view text) {
  out += "<a class=\"button\" id=\"";
  out += id;
  out += "\" href=\"";
  out += href;
  out += "\">";
  append_escaped(out, text);
  out += "</a>";
}

ErrorPage failed_page(std::string_view url, std::string_view reason) {
  ErrorPage page;
  auto parsed = base::Url::parse(url);
  // An address that does not parse leaves host empty, and the heading then names no host.
  std::string host = parsed ? parsed->host() : std::string();
  page.heading = std::string(base::kProductName) + (host.empty() ? " cannot open the page" : " cannot reach " + host);
  page.reason = std::string(reason);
  page.url = address_without_credentials(url);
  page.checks.push_back("Check the network connection.");
  page.button = std::string(kTryAgain);
  return page;
}

}  // namespace

std::string address_without_credentials(std::string_view url) {
  auto parsed = base::Url::parse(url);
  // Text that does not parse may still hold a password, so it is not returned as it stands.
  if (!parsed) return origin::hide_credentials(url);
  if (parsed->username().empty() && parsed->password().empty()) return std::string(url);
  // Joins the parts without the user name and password: user:pw@host/a?b#c keeps host/a?b#c after
  // the scheme.
  return parsed->protocol() + "//" + parsed->host() + parsed->pathname() + parsed->search() + parsed->hash();
}

ErrorPage load_failed_page(std::string_view url, std::string_view reason, const std::optional<std::string>& setting,
                           bool retried) {
  ErrorPage page = failed_page(url, reason);
  if (setting) page.checks.push_back("Check QUARN_DESKTOP_URL, which is set to " + *setting + ".");
  if (retried) page.note = std::string(base::kProductName) + " tries again by itself, at once when the network changes.";
  return page;
}

ErrorPage foreign_failed_page(std::string_view url, std::string_view reason) {
  ErrorPage page = failed_page(url, reason);
  page.note = "This page is not part of " + std::string(base::kProductName) + ".";
  page.back = "Back to " + std::string(base::kProductName);
  return page;
}

ErrorPage stopped_page(std::string_view url, std::string_view reason) {
  ErrorPage page;
  page.heading = std::string(kStoppedHeading);
  page.reason = std::string(reason);
  page.url = address_without_credentials(url);
  page.button = std::string(kReload);
  return page;
}

std::string error_page_html(const ErrorPage& page) {
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  append_escaped(out, page.heading);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><main>";
  element(out, "<h1>", page.heading, "</h1>");
  element(out, "<p class=\"reason\">", page.reason, "</p>");
  element(out, "<p class=\"url\">", page.url, "</p>");
  if (!page.checks.empty()) {
    out += "<ul>";
    for (const auto& check : page.checks) element(out, "<li>", check, "</li>");
    out += "</ul>";
  }
  element(out, "<p>", page.note, "</p>");
  // The retry link depends on url, not on button: a page with a label but no address gets no link.
  if (!page.url.empty()) link(out, "retry", kRetryHref, page.button);
  if (!page.back.empty()) {
    out += " ";
    link(out, "back", kBackHref, page.back);
  }
  out += "</main></body></html>";
  return out;
}

}  // namespace quarn::shell
