#include "shell/recovery_machine.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace quarn::shell {

using namespace recovery;

namespace {

// load_html without a base URI shows the page as about:blank, so the page bridge never keys it.
constexpr std::string_view kErrorPageUri = "about:blank";
// The engine's words for a port it refuses; it commits an empty page instead of failing the load.
constexpr const char* kRestrictedPort = "Not allowed to use restricted network port";
constexpr const char* kDesktopPath = "/desktop";

std::optional<base::Origin> origin_of(const std::string& url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

bool web_uri(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// Failures that are no fault of the page: another load took over, a response the policy turned
// into a download, and, but for an address of the application's own origin, which the setting
// gave, a link to a scheme the engine does not load.
bool not_a_fault(Failure failure, bool own) {
  switch (failure) {
    case Failure::Cancelled:
    case Failure::Policy:
      return true;
    case Failure::RestrictedPort:
    case Failure::Other:
      return false;
    case Failure::CannotShowUri:
    case Failure::UnknownProtocol:
      return !own;
  }
  return false;
}

// A timer's wait as the main loop takes it: whole milliseconds, rounded up, never none.
std::chrono::milliseconds timer_wait(base::Clock::Duration wait) {
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(wait));
}

}  // namespace

RecoveryMachine::RecoveryMachine(const base::Clock& clock, std::string label, std::string app_url,
                                 std::optional<std::string> setting)
    : label_(std::move(label)), app_url_(std::move(app_url)), app_origin_(origin_of(app_url_)),
      setting_(std::move(setting)), backoff_(clock), network_changes_(clock), crashes_(clock) {}

Reaction RecoveryMachine::on(const Event& event) {
  Reaction reaction;
  auto& out = reaction.actions;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LoadStarted>) {
          provisional_ = e.uri;
        } else if constexpr (std::is_same_v<E, Committed>) {
          committed(e, out);
        } else if constexpr (std::is_same_v<E, LoadFailed>) {
          reaction.handled = load_failed(e, out);
        } else if constexpr (std::is_same_v<E, NavigationAsked>) {
          reaction.handled = navigation(e, out);
        } else if constexpr (std::is_same_v<E, ProcessEnded>) {
          process_ended(e, out);
        } else if constexpr (std::is_same_v<E, AnswerChanged>) {
          answer_changed(e.answers, out);
        } else if constexpr (std::is_same_v<E, NetworkChanged>) {
          network_changed(e.available, out);
        } else if constexpr (std::is_same_v<E, DialogAnswered>) {
          dialog_answered(e, out);
        } else if constexpr (std::is_same_v<E, TimerFired>) {
          timer_fired(e, out);
        } else {
          static_assert(std::is_same_v<E, ReloadAsked>);
          reload(e.bypass_cache, out);
        }
      },
      event);
  return reaction;
}

void RecoveryMachine::committed(const Committed& e, Actions& out) {
  const bool blank = e.uri == kErrorPageUri;
  if (error_page_loading_ && blank) {
    error_page_loading_ = false;
    return;
  }
  error_page_loading_ = false;
  const std::string asked = std::exchange(provisional_, {});
  if (blank && web_uri(asked)) return show_load_failed(asked, kRestrictedPort, own_origin(asked), out);
  if (shown_ == Shown::Page) return;
  shown_ = Shown::Page;
  cancel(Timer::Retry, out);
  backoff_.reset();
}

bool RecoveryMachine::load_failed(const LoadFailed& e, Actions& out) {
  // The network's failures and what the application's own address met: the shell's own schemes,
  // and its own page, have nothing better to show and nothing to try again.
  const bool own = own_origin(e.uri);
  if (not_a_fault(e.failure, own) || !(own || web_uri(e.uri))) return false;
  show_load_failed(e.uri, e.message, own, out);
  return true;
}

// Only the application's own pages come back by themselves: another origin is one a page sent
// the window to, and trying it for good would keep the window there.
void RecoveryMachine::show_load_failed(const std::string& uri, const std::string& reason, bool own, Actions& out) {
  retry_url_ = uri;
  retried_ = own && web_uri(uri);
  cancel(Timer::Retry, out);
  show_error(Shown::LoadFailed,
             own ? load_failed_page(uri, reason, setting_, retried_) : foreign_failed_page(uri, reason), out);
  if (!retried_) return;
  arm(Timer::Retry, timer_wait(backoff_.failed()), out);
  if (!std::exchange(watching_network_, true)) out.emplace_back(WatchNetwork{});
}

bool RecoveryMachine::own_origin(const std::string& uri) const {
  if (!app_origin_ || app_origin_->is_opaque()) return false;
  auto origin = origin_of(uri);
  return origin && *app_origin_ == *origin;
}

// The error page's links, which carry no address: the shell knows what to load.
bool RecoveryMachine::navigation(const NavigationAsked& e, Actions& out) {
  if (shown_ == Shown::Page) return false;
  const std::string retry = std::string(kErrorPageUri) + std::string(kRetryHref);
  const std::string back = std::string(kErrorPageUri) + std::string(kBackHref);
  if (e.uri != retry && e.uri != back) return false;
  out.emplace_back(IgnoreNavigation{});
  if (e.uri == back) retry_url_ = app_url_ + kDesktopPath;
  retry_now(out);
  return true;
}

void RecoveryMachine::process_ended(const ProcessEnded& e, Actions& out) {
  // The hung-page dialog ended it and reloads by itself.
  if (e.reason == ProcessEnd::ByApi) return;
  const bool memory = e.reason == ProcessEnd::ExceededMemory;
  const std::string what = memory ? "exceeded its memory limit" : "crashed";
  cancel(Timer::Hang, out);
  close_dialog(out);
  if (crashes_.spend()) {
    out.emplace_back(Diagnostic{"shell: the web process " + what + "; reloading the page of window ", label_});
    // The shell's own page has nothing of its own to reload: the page it stands for loads again.
    if (shown_ == Shown::Page) {
      out.emplace_back(Reload{false});
    } else {
      retry_now(out);
    }
    return;
  }
  out.emplace_back(Diagnostic{"shell: the web process " + what + " too often; the page stopped in window ", label_});
  if (shown_ == Shown::Page) retry_url_ = e.uri;
  cancel(Timer::Retry, out);
  show_error(Shown::Stopped,
             stopped_page(retry_url_, memory ? "It used more memory than it may." : "Its web process crashed."), out);
}

void RecoveryMachine::answer_changed(bool answers, Actions& out) {
  if (answers) {
    cancel(Timer::Hang, out);
    close_dialog(out);
  } else if (!hang_armed_ && !dialog_open_) {
    arm(Timer::Hang, kHangPatience, out);
  }
}

void RecoveryMachine::network_changed(bool available, Actions& out) {
  // A burst of changes (a VPN coming up, a container runtime at work) tries once; the backoff
  // goes on meanwhile.
  const bool first = network_changes_.pass();
  if (first && available && shown_ == Shown::LoadFailed && retried_) retry_now(out);
}

void RecoveryMachine::dialog_answered(const DialogAnswered& e, Actions& out) {
  close_dialog(out);
  if (!e.reload) {
    if (!e.answers) {
      cancel(Timer::Hang, out);
      arm(Timer::Hang, kHangPatience, out);
    }
    return;
  }
  out.emplace_back(TerminateWebProcess{});
  reload(false, out);
}

void RecoveryMachine::timer_fired(const TimerFired& e, Actions& out) {
  if (!std::exchange(armed(e.timer), false)) return;
  if (e.timer == Timer::Hang) {
    if (!e.answers && !std::exchange(dialog_open_, true)) out.emplace_back(OpenDialog{});
    return;
  }
  if (shown_ != Shown::LoadFailed) return;
  if (!backoff_.due()) return arm(Timer::Retry, timer_wait(backoff_.remaining()), out);
  retry_now(out);
}

void RecoveryMachine::reload(bool bypass_cache, Actions& out) {
  // On the shell's own page: the URL it stands for.
  if (shown_ != Shown::Page) return retry_now(out);
  out.emplace_back(Reload{bypass_cache});
}

void RecoveryMachine::show_error(Shown kind, ErrorPage page, Actions& out) {
  shown_ = kind;
  error_page_loading_ = true;
  out.emplace_back(ShowErrorPage{std::move(page)});
}

void RecoveryMachine::retry_now(Actions& out) {
  cancel(Timer::Retry, out);
  if (!retry_url_.empty()) out.emplace_back(Load{retry_url_});
}

void RecoveryMachine::arm(Timer timer, std::chrono::milliseconds delay, Actions& out) {
  armed(timer) = true;
  out.emplace_back(ArmTimer{timer, delay});
}

void RecoveryMachine::cancel(Timer timer, Actions& out) {
  if (std::exchange(armed(timer), false)) out.emplace_back(CancelTimer{timer});
}

void RecoveryMachine::close_dialog(Actions& out) {
  if (std::exchange(dialog_open_, false)) out.emplace_back(CloseDialog{});
}

}  // namespace quarn::shell
