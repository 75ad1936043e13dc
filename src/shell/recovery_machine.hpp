#pragma once

// What a window does by itself when its page cannot load, its web process ends or it stops
// answering, decided on plain values: what the view and the window report comes in as events,
// what the window should do goes out as actions, in the order they are to be done. The view's
// side (PageRecovery) only turns signals into events and actions into calls.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/recovery.hpp"
#include "base/url.hpp"
#include "shell/error_page.hpp"

namespace quarn::shell {
namespace recovery {

// How the engine failed a load, as far as recovery tells failures apart.
enum class Failure {
  Cancelled,        // another load took over
  RestrictedPort,   // a port the engine refuses to connect to
  CannotShowUri,    // a scheme the engine does not load
  Policy,           // any other refusal of the policy, a response turned into a download among them
  UnknownProtocol,  // the network layer knows no such scheme
  Other,            // the network's own failures: no route, refused, reset, certificate
};

enum class ProcessEnd { Crashed, ExceededMemory, ByApi };

enum class Timer { Retry, Hang };

// Events. The URIs are the engine's, empty where it has none.

// A load started or was redirected: what it asks for now.
struct LoadStarted {
  std::string uri;
  bool operator==(const LoadStarted&) const = default;
};
// A load committed; uri: what the view shows now.
struct Committed {
  std::string uri;
  bool operator==(const Committed&) const = default;
};
struct LoadFailed {
  std::string uri;
  Failure failure;
  std::string message;  // the engine's words
  bool operator==(const LoadFailed&) const = default;
};
// A navigation the view is about to make, whoever asked for it (not a response nor a new window).
struct NavigationAsked {
  std::string uri;
  bool operator==(const NavigationAsked&) const = default;
};
// The web process ended; uri: what the view showed.
struct ProcessEnded {
  ProcessEnd reason;
  std::string uri;
  bool operator==(const ProcessEnded&) const = default;
};
// Whether the page answers, from the engine or from a probe, changed (or may have).
struct AnswerChanged {
  bool answers;
  bool operator==(const AnswerChanged&) const = default;
};
struct NetworkChanged {
  bool available;
  bool operator==(const NetworkChanged&) const = default;
};
// The not-responding dialog was answered: Reload, or Wait (any other way it closed too).
struct DialogAnswered {
  bool reload;
  bool answers;  // whether the page answers by then
  bool operator==(const DialogAnswered&) const = default;
};
// One that is not armed any more is ignored.
struct TimerFired {
  Timer timer;
  bool answers = true;  // whether the page answers by then
  bool operator==(const TimerFired&) const = default;
};
// Ctrl+R or F5; with Shift, past the cache.
struct ReloadAsked {
  bool bypass_cache;
  bool operator==(const ReloadAsked&) const = default;
};

using Event = std::variant<LoadStarted, Committed, LoadFailed, NavigationAsked, ProcessEnded, AnswerChanged,
                           NetworkChanged, DialogAnswered, TimerFired, ReloadAsked>;

// Actions.

// Loads the shell's own page (as about:blank) in the view.
struct ShowErrorPage {
  ErrorPage page;
  bool operator==(const ShowErrorPage&) const = default;
};
struct Load {
  std::string uri;
  bool operator==(const Load&) const = default;
};
struct Reload {
  bool bypass_cache;
  bool operator==(const Reload&) const = default;
};
// The navigation asked is the window's to carry out, not the page's.
struct IgnoreNavigation {
  bool operator==(const IgnoreNavigation&) const = default;
};
struct TerminateWebProcess {
  bool operator==(const TerminateWebProcess&) const = default;
};
// The timer is not armed when this comes; it fires once.
struct ArmTimer {
  Timer timer;
  std::chrono::milliseconds delay;
  bool operator==(const ArmTimer&) const = default;
};
// The timer is armed when this comes.
struct CancelTimer {
  Timer timer;
  bool operator==(const CancelTimer&) const = default;
};
struct OpenDialog {
  bool operator==(const OpenDialog&) const = default;
};
struct CloseDialog {
  bool operator==(const CloseDialog&) const = default;
};
// From now on NetworkChanged comes; asked once.
struct WatchNetwork {
  bool operator==(const WatchNetwork&) const = default;
};
// A line on standard error: fixed, then outside made one line.
struct Diagnostic {
  std::string fixed;
  std::string outside;
  bool operator==(const Diagnostic&) const = default;
};

using Action = std::variant<ShowErrorPage, Load, Reload, IgnoreNavigation, TerminateWebProcess, ArmTimer, CancelTimer,
                            OpenDialog, CloseDialog, WatchNetwork, Diagnostic>;

struct Reaction {
  std::vector<Action> actions;
  // The signal is the window's: its default handler does not run.
  bool handled = false;
  bool operator==(const Reaction&) const = default;
};

}  // namespace recovery

// A failed load shows the shell's error page; one of the application's own origin is tried again
// on a backoff and when the network changes (once for a burst of changes), one of any other waits
// for a person. A web process that ends reloads the page within a budget, then the page says it
// stopped. A page that does not answer for a while gets the dialog that offers to wait or to
// reload. Until one of those happens nothing is armed.
class RecoveryMachine {
 public:
  static constexpr std::chrono::milliseconds kHangPatience{10000};

  // label: the window's, for the diagnostic lines; app_url: the application's base URL;
  // setting: the base URL's variable as the error page names it.
  RecoveryMachine(const base::Clock& clock, std::string label, std::string app_url,
                  std::optional<std::string> setting);

  recovery::Reaction on(const recovery::Event& event);

 private:
  enum class Shown { Page, LoadFailed, Stopped };
  using Actions = std::vector<recovery::Action>;

  void committed(const recovery::Committed& e, Actions& out);
  bool load_failed(const recovery::LoadFailed& e, Actions& out);
  bool navigation(const recovery::NavigationAsked& e, Actions& out);
  void process_ended(const recovery::ProcessEnded& e, Actions& out);
  void answer_changed(bool answers, Actions& out);
  void network_changed(bool available, Actions& out);
  void dialog_answered(const recovery::DialogAnswered& e, Actions& out);
  void timer_fired(const recovery::TimerFired& e, Actions& out);
  void reload(bool bypass_cache, Actions& out);

  void show_load_failed(const std::string& uri, const std::string& reason, bool own, Actions& out);
  void show_error(Shown kind, ErrorPage page, Actions& out);
  bool own_origin(const std::string& uri) const;
  void retry_now(Actions& out);
  void arm(recovery::Timer timer, std::chrono::milliseconds delay, Actions& out);
  void cancel(recovery::Timer timer, Actions& out);
  void close_dialog(Actions& out);
  bool& armed(recovery::Timer timer) { return timer == recovery::Timer::Retry ? retry_armed_ : hang_armed_; }

  const std::string label_;
  const std::string app_url_;
  const std::optional<base::Origin> app_origin_;
  const std::optional<std::string> setting_;
  Shown shown_ = Shown::Page;
  bool error_page_loading_ = false;
  bool retried_ = false;     // the failed load is tried again by itself
  std::string provisional_;  // what the load under way asked for
  std::string retry_url_;
  base::Backoff backoff_;
  base::BurstGate network_changes_;
  base::CrashBudget crashes_;
  bool retry_armed_ = false;
  bool hang_armed_ = false;
  bool dialog_open_ = false;
  bool watching_network_ = false;
};

}  // namespace quarn::shell
