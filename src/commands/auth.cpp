/*
 * Runs the browser sign-in from both ends. start_desktop_auth makes a verifier, keeps it in
 * AuthState and opens the login page with it. When a deep link later brings a code,
 * handle_deep_link takes the verifier out again and sends the main window to the session URL built
 * from both. The verifier is the only state the two halves share, and it is reached under its
 * lock.
 */
#include "commands/auth.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/diagnostics.hpp"
#include "base/fatal.hpp"
#include "base/form_urlencoded.hpp"
#include "base/identity.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "commands/opener.hpp"
#include "commands/web_settings.hpp"
#include "lifecycle/quit_gate.hpp"
#include "notifications/commands.hpp"
#include "origin/base_url.hpp"

namespace quarn::commands {

namespace {

constexpr std::string_view kLoginPath = "/login";
constexpr std::string_view kSessionPath = "/api/desktop-auth/session";
constexpr std::string_view kCallbackKey = "callbackUrl";
constexpr std::string_view kCallbackPrefix = "/desktop-auth?c=";
constexpr std::string_view kCallbackChannel = "&channel=staging";
constexpr std::string_view kCodeKey = "code";
constexpr std::string_view kVerifierKey = "verifier";

// Never followed by the URL: it carries the verifier.
constexpr std::string_view kOpenerFailed = "sign-in: the system opener exited with ";
constexpr std::string_view kRandomFailed = "sign-in: no random verifier: ";
constexpr std::string_view kAuthPoisoned = "sign-in state lock poisoned";

// The pairs go after what the URL's query already holds, form-encoded.
base::Result<std::string> with_pairs(const std::string& text, const base::FormPairs& pairs) {
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  std::string href = url->href();
  std::string fragment;
  if (url->fragment()) {
    fragment = "#" + *url->fragment();
    href.resize(href.size() - fragment.size());
  }
  std::string query = url->query().value_or("");
  // The extra 1 is the "?", which is there even when the query is empty.
  if (url->query()) href.resize(href.size() - query.size() - 1);
  if (!query.empty()) query += "&";
  query += base::serialize_form_urlencoded(pairs);
  return href + "?" + query + fragment;
}

}  // namespace

base::Result<std::string> login_url(std::string_view base, std::string_view verifier) {
  // The callback has a query of its own. Encoding it as one value keeps its "&channel" from
  // becoming a parameter of the login page: "&" turns into "%26" and "=" into "%3D".
  std::string callback = std::string(kCallbackPrefix) + std::string(verifier) + std::string(kCallbackChannel);
  return with_pairs(std::string(base) + std::string(kLoginPath), {{std::string(kCallbackKey), callback}});
}

base::Result<std::string> session_url(std::string_view base, std::string_view code, std::string_view verifier) {
  return with_pairs(std::string(base) + std::string(kSessionPath),
                    {{std::string(kCodeKey), std::string(code)}, {std::string(kVerifierKey), std::string(verifier)}});
}

base::Status open_with_desktop(const std::string& url) {
  // The browser may stay in front of its opener for a long time: nobody waits for it here.
  return start_system_opener(url, base::Stdio::Null, [](base::Result<base::ExitStatus> status) {
    // Success returned to the caller means only that the opener started, so a bad exit can only be
    // logged here.
    if (status && !status->success()) base::diagnostic(kOpenerFailed, status->to_string());
  });
}

base::Status start_desktop_auth(shell::App app, AuthState& auth, const UrlOpener& open) {
  (void)app;
  auto verifier = base::random_token();
  if (!verifier) base::fatal_error(std::string(kRandomFailed) + verifier.error());
  // Built before the verifier is moved into the shared state below.
  auto url = login_url(origin::base_url(), *verifier);
  if (!url) return std::unexpected(url.error());
  {
    // Stored before the browser opens, so a quick hand-back link finds it, and in a block of its
    // own, so the lock is not held while the opener starts. A new sign-in replaces the verifier of
    // an unfinished one.
    auto pending = auth.pending_verifier.lock();
    if (pending.poisoned()) base::fatal_error(kAuthPoisoned);
    *pending = std::move(*verifier);
  }
  return open(*url);
}

base::Status start_desktop_auth(shell::App app, AuthState& auth) {
  return start_desktop_auth(std::move(app), auth, open_with_desktop);
}

void on_deep_link_urls(const shell::App& app, const std::string& payload) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and ends
  // here.
  auto list = base::Json::parse(payload, nullptr, false);
  if (!list.is_array()) return;
  std::vector<base::Url> urls;
  for (const auto& item : list) {
    if (!item.is_string()) return;
    auto url = base::Url::parse(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  // A second pass, so that one bad item stops the whole list before a link has been acted on.
  for (const auto& url : urls) handle_deep_link(app, url);
}

void handle_deep_link(const shell::App& app, const base::Url& url) {
  if (notifications::handle_deep_link(app, url)) return;
  if (url.scheme() != base::kDeepLinkScheme) return;
  if (!url.has_host() || url.hostname() != kAuthHost) return;
  std::optional<std::string> code;
  for (auto& [key, value] : url.query_pairs()) {
    if (key == kCodeKey) {
      code = std::move(value);
      // The first code in the query counts; later ones are ignored.
      break;
    }
  }
  // Checked before the verifier is taken, so a link without a code leaves the sign-in pending.
  if (!code) return;
  std::optional<std::string> verifier;
  {
    auto pending = app.state<AuthState>().pending_verifier.lock();
    if (pending.poisoned()) base::fatal_error(kAuthPoisoned);
    // A plain move would leave the optional engaged with a moved-from string. The exchange empties
    // it, so a second link finds no verifier and stops below.
    verifier = std::exchange(*pending, std::nullopt);
  }
  if (!verifier) return;
  auto session = session_url(origin::base_url(), *code, *verifier);
  if (!session) return;
  auto main = app.window(std::string(kMainLabel));
  if (!main) return;
  // The link may arrive on another thread, so the navigation is queued for the UI thread. The
  // lambda holds its own copy of the window handle and the URL.
  app.post_ui([main, session = std::move(*session)] {
    auto navigated = main->navigate(session);
    if (!navigated) base::diagnostic(kNavigateFailed, navigated.error());
  });
  lifecycle::show_main(app);
}

}  // namespace quarn::commands
