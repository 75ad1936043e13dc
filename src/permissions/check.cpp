#include "permissions/check.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "origin/content_origin.hpp"

namespace quarn::permissions {

namespace {

constexpr std::string_view kCommandPrefix = "Command ";
constexpr std::string_view kNotAllowedSuffix = " not allowed by ACL";
constexpr std::string_view kNotFoundSuffix = " not found";

std::string command_text(std::string_view key, std::string_view suffix) {
  std::string text(kCommandPrefix);
  text.append(key);
  text.append(suffix);
  return text;
}

bool is_local_page(std::string_view page_url) {
  // The content origin is "scheme://host" with nothing after the host but a path, query or
  // fragment; a port, credentials or a longer host make it some other page.
  std::string_view origin = origin::kContentOrigin;
  if (!base::ascii_starts_with_ignoring_case(page_url, origin)) return false;
  return page_url.size() == origin.size() || page_url[origin.size()] == '/' || page_url[origin.size()] == '?' ||
         page_url[origin.size()] == '#';
}

// A window asks again and again from the same committed URL: remember, for the last URL text
// seen on this thread, which patterns it matched. A pattern's result follows from its source
// text alone, so the source is the key (tables may come and go in tests).
class OriginMemo {
 public:
  bool matches(const OriginPattern& pattern, std::string_view url) {
    if (url != url_) {
      url_.assign(url);
      known_.clear();
    }
    for (const auto& [source, matched] : known_)
      if (source == pattern.source()) return matched;
    bool matched = pattern.matches(url);
    known_.emplace_back(pattern.source(), matched);
    return matched;
  }

 private:
  std::string url_;
  std::vector<std::pair<std::string, bool>> known_;
};

bool context_matches(const Grant& grant, bool local, std::string_view page_url) {
  if (grant.is_local()) return local;
  if (local) return false;
  thread_local OriginMemo memo;
  return memo.matches(std::get<OriginPattern>(grant.context), page_url);
}

bool any_matches(const std::vector<Glob>& globs, std::string_view label) {
  for (const auto& glob : globs)
    if (glob.matches(label)) return true;
  return false;
}

Target target_of(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return RouterTarget{std::string(key)};
  std::string_view rest = key.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  // Only keys found in the table get here, and those all carry a '|'.
  return FacilityTarget{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

}  // namespace

std::string not_allowed_text(std::string_view command_key) { return command_text(command_key, kNotAllowedSuffix); }

std::string not_found_text(std::string_view command_key) { return command_text(command_key, kNotFoundSuffix); }

std::vector<std::string> granted_origins(const PermissionTable& table) {
  std::vector<std::string> origins;
  auto add = [&](std::string origin) {
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
  };
  for (const auto& [key, grants] : table.allowed) {
    for (const Grant& grant : grants) {
      if (grant.is_local()) {
        add(std::string(origin::kContentOrigin));
      } else {
        add(std::get<OriginPattern>(grant.context).origin());
      }
    }
  }
  return origins;
}

base::Result<Admission> admit(const PermissionTable& table, std::string_view command_key,
                              std::string_view window_label, std::string_view webview_label,
                              std::string_view page_url) {
  const bool local = is_local_page(page_url);
  // Every key is checked: facility keys always, and the application's own commands because the
  // application has a manifest of its own. A denied key refuses whoever calls it.
  if (table.denied.contains(command_key)) return base::fail(not_allowed_text(command_key));
  auto it = table.allowed.find(command_key);
  if (it == table.allowed.end()) return base::fail(not_allowed_text(command_key));

  Admission admission;
  admission.grants.reserve(it->second.size());
  for (const Grant& grant : it->second) {
    if (!context_matches(grant, local, page_url)) continue;
    if (!any_matches(grant.webviews, webview_label) && !any_matches(grant.windows, window_label)) continue;
    admission.grants.push_back(&grant);
  }
  if (admission.grants.empty()) return base::fail(not_allowed_text(command_key));

  admission.target = target_of(command_key);
  for (const Grant* grant : admission.grants) {
    if (!grant->scope_id) continue;
    if (auto scope = table.command_scopes.find(*grant->scope_id); scope != table.command_scopes.end())
      admission.command_scopes.push_back(&scope->second);
  }
  if (const auto* facility = std::get_if<FacilityTarget>(&admission.target)) {
    if (auto global = table.global_scopes.find(facility->facility); global != table.global_scopes.end())
      admission.global_scope = &global->second;
  }
  return admission;
}

}  // namespace quarn::permissions
