// The window's recovery on plain values: each case plays what a view reports into a machine on a
// manual clock, and checks what it answers, step by step, in order.
#include "shell/recovery_machine.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quarn::shell {
namespace recovery {

// Failures name the actions, not their bytes.
const char* name_of(Timer timer) { return timer == Timer::Retry ? "retry" : "hang"; }
void PrintTo(const ShowErrorPage& a, std::ostream* os) {
  *os << "ShowErrorPage{" << a.page.heading << " | " << a.page.reason << " | " << a.page.url << " | "
      << a.page.checks.size() << " checks | " << a.page.note << " | " << a.page.button << " | " << a.page.back << "}";
}
void PrintTo(const Load& a, std::ostream* os) { *os << "Load{" << a.uri << "}"; }
void PrintTo(const Reload& a, std::ostream* os) { *os << (a.bypass_cache ? "Reload{bypass}" : "Reload{}"); }
void PrintTo(const IgnoreNavigation&, std::ostream* os) { *os << "IgnoreNavigation"; }
void PrintTo(const TerminateWebProcess&, std::ostream* os) { *os << "TerminateWebProcess"; }
void PrintTo(const ArmTimer& a, std::ostream* os) {
  *os << "ArmTimer{" << name_of(a.timer) << ", " << a.delay.count() << " ms}";
}
void PrintTo(const CancelTimer& a, std::ostream* os) { *os << "CancelTimer{" << name_of(a.timer) << "}"; }
void PrintTo(const OpenDialog&, std::ostream* os) { *os << "OpenDialog"; }
void PrintTo(const CloseDialog&, std::ostream* os) { *os << "CloseDialog"; }
void PrintTo(const WatchNetwork&, std::ostream* os) { *os << "WatchNetwork"; }
void PrintTo(const Diagnostic& a, std::ostream* os) { *os << "Diagnostic{" << a.fixed << a.outside << "}"; }

}  // namespace recovery

namespace {

using namespace std::chrono_literals;
using namespace recovery;
using Duration = base::Clock::Duration;

const std::string kApp = "https://app.quarn.test";
const std::string kDesktop = kApp + "/desktop";
const std::string kForeign = "https://elsewhere.test/landing";
const std::optional<std::string> kSetting = kApp;
const std::string kRefused = "Could not connect: Connection refused";
const std::string kRestricted = "Not allowed to use restricted network port";
const std::string kRetryLink = "about:blank#retry";
const std::string kBackLink = "about:blank#back";

// One event, after the clock moved by wait, and what the machine answers to it.
struct Step {
  Duration wait;
  Event event;
  std::vector<Action> actions;
  bool handled = false;
};

void play(const std::vector<Step>& steps, const std::string& app = kApp) {
  base::ManualClock clock;
  RecoveryMachine machine(clock, "main", app, kSetting);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    clock.advance(steps[i].wait);
    auto got = machine.on(steps[i].event);
    EXPECT_EQ(got.actions, steps[i].actions);
    EXPECT_EQ(got.handled, steps[i].handled);
  }
}

Action own_page(const std::string& url, const std::string& reason = kRefused, bool retried = true) {
  return ShowErrorPage{load_failed_page(url, reason, kSetting, retried)};
}
Action foreign_page(const std::string& url, const std::string& reason = kRefused) {
  return ShowErrorPage{foreign_failed_page(url, reason)};
}
Action stopped(const std::string& url, const std::string& reason = "Its web process crashed.") {
  return ShowErrorPage{stopped_page(url, reason)};
}
Action arm_retry(Duration wait) { return ArmTimer{Timer::Retry, std::chrono::ceil<std::chrono::milliseconds>(wait)}; }
const Action kArmHang = ArmTimer{Timer::Hang, 10s};
const Action kCancelRetry = CancelTimer{Timer::Retry};
const Action kCancelHang = CancelTimer{Timer::Hang};
Action reloading(const std::string& what = "crashed") {
  return Diagnostic{"shell: the web process " + what + "; reloading the page of window ", "main"};
}
Action stopping(const std::string& what = "crashed") {
  return Diagnostic{"shell: the web process " + what + " too often; the page stopped in window ", "main"};
}

// A load of url the network failed, and what the machine answers to it.
Step failed(const std::string& url, std::vector<Action> actions, Duration wait = 0s) {
  return {wait, LoadFailed{url, Failure::Other, kRefused}, std::move(actions), true};
}
const Step kErrorPageStarts = {0s, LoadStarted{"about:blank"}, {}};
const Step kErrorPageCommits = {0s, Committed{"about:blank"}, {}};

TEST(RecoveryMachine, TheApplicationsOwnPageIsTriedAgainOnTheBackoffUntilALoadCommits) {
  play({
      {0s, LoadStarted{kDesktop}, {}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
      kErrorPageStarts,
      kErrorPageCommits,
      {5s, TimerFired{Timer::Retry}, {Load{kDesktop}}},
      {0s, LoadStarted{kDesktop}, {}},
      // The network is watched from the first failure on, once.
      failed(kDesktop, {own_page(kDesktop), arm_retry(10s)}),
      kErrorPageStarts,
      kErrorPageCommits,
      {10s, TimerFired{Timer::Retry}, {Load{kDesktop}}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(20s)}),
      kErrorPageCommits,
      {20s, TimerFired{Timer::Retry}, {Load{kDesktop}}},
      {0s, LoadStarted{kDesktop}, {}},
      {0s, Committed{kDesktop}, {}},
      // The page came back: the next failure waits the first step again.
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s)}, 1h),
      kErrorPageCommits,
      // A load the program asked for meanwhile commits: the retry is not needed any more.
      {1s, LoadStarted{kDesktop}, {}},
      {0s, Committed{kDesktop}, {kCancelRetry}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s)}),
  });
}

TEST(RecoveryMachine, ARetryTimerThatFiresBeforeTheBackoffIsDueWaitsTheRestInWholeMilliseconds) {
  play({
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
      kErrorPageCommits,
      {3999500us, TimerFired{Timer::Retry}, {arm_retry(1001ms)}},
      {1000400us, TimerFired{Timer::Retry}, {ArmTimer{Timer::Retry, 1ms}}},
      {100us, TimerFired{Timer::Retry}, {Load{kDesktop}}},
  });
}

// Which failures get the error page, for the application's own address and another one: the
// handled ones keep the engine's own page from showing.
TEST(RecoveryMachine, OnlyFailuresThatAreThePagesFaultGetTheErrorPage) {
  struct Case {
    std::string app;
    std::string uri;
    Failure failure;
    std::vector<Action> actions;  // none: the engine's default
  };
  const std::string ftp = "ftp://127.0.0.1:2121";
  const std::vector<Case> cases = {
      {kApp, kDesktop, Failure::Cancelled, {}},
      {kApp, kDesktop, Failure::Policy, {}},
      {kApp, kDesktop, Failure::Other, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}},
      {kApp, kDesktop, Failure::RestrictedPort, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}},
      {kApp, kDesktop, Failure::CannotShowUri, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}},
      {kApp, kDesktop, Failure::UnknownProtocol, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}},
      {kApp, kForeign, Failure::Cancelled, {}},
      {kApp, kForeign, Failure::Policy, {}},
      {kApp, kForeign, Failure::Other, {foreign_page(kForeign)}},
      {kApp, kForeign, Failure::RestrictedPort, {foreign_page(kForeign)}},
      {kApp, kForeign, Failure::CannotShowUri, {}},
      {kApp, kForeign, Failure::UnknownProtocol, {}},
      // The shell's own schemes have nothing better to show.
      {kApp, "quarn://localhost/index.html", Failure::Other, {}},
      {kApp, "mailto:someone@quarn.test", Failure::UnknownProtocol, {}},
      // The setting gave an address the engine does not load: the page says so, and nothing
      // tries it again.
      {ftp, ftp + "/desktop", Failure::CannotShowUri, {own_page(ftp + "/desktop", kRefused, false)}},
      {ftp, "ftp://127.0.0.1:2122/desktop", Failure::CannotShowUri, {}},
      // An opaque origin is no one's own.
      {"data:text/html,x", "data:text/html,x", Failure::Other, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " failure " + std::to_string(static_cast<int>(c.failure)));
    play({{0s, LoadFailed{c.uri, c.failure, kRefused}, c.actions, !c.actions.empty()}}, c.app);
  }
}

TEST(RecoveryMachine, APageOutsideTheApplicationWaitsForAPersonAndLeadsBack) {
  play({
      {0s, LoadStarted{kForeign}, {}},
      failed(kForeign, {foreign_page(kForeign)}),
      kErrorPageStarts,
      kErrorPageCommits,
      {1h, NetworkChanged{true}, {}},
      {0s, NavigationAsked{kRetryLink}, {IgnoreNavigation{}, Load{kForeign}}, true},
      failed(kForeign, {foreign_page(kForeign)}),
      kErrorPageCommits,
      {0s, NavigationAsked{kBackLink}, {IgnoreNavigation{}, Load{kDesktop}}, true},
      // The way back failed too: that page comes back by itself.
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
  });
}

TEST(RecoveryMachine, TheErrorPagesLinksAreTheWindowsWhileItShows) {
  play({
      // A page of the application's own that links to the same places is left alone.
      {0s, NavigationAsked{kRetryLink}, {}},
      {0s, NavigationAsked{kBackLink}, {}},
      failed(kDesktop + "?x=1", {own_page(kDesktop + "?x=1"), arm_retry(5s), WatchNetwork{}}),
      kErrorPageCommits,
      {0s, NavigationAsked{"https://elsewhere.test/"}, {}},
      {0s, NavigationAsked{"about:blank#other"}, {}},
      {1s, NavigationAsked{kRetryLink}, {IgnoreNavigation{}, kCancelRetry, Load{kDesktop + "?x=1"}}, true},
      failed(kDesktop + "?x=1", {own_page(kDesktop + "?x=1"), arm_retry(10s)}),
      kErrorPageCommits,
      {1s, NavigationAsked{kBackLink}, {IgnoreNavigation{}, kCancelRetry, Load{kDesktop}}, true},
      // What the way back failed on is what comes back.
      failed(kDesktop, {own_page(kDesktop), arm_retry(20s)}),
      {20s, TimerFired{Timer::Retry}, {Load{kDesktop}}},
  });
}

// The engine commits an empty page for a port it refuses instead of failing the load; the
// error page is the same empty address and does not count.
TEST(RecoveryMachine, AnEmptyPageCommittedForAWebAddressIsARefusedPort) {
  struct Case {
    std::string name;
    std::string app;
    std::vector<Step> steps;
  };
  const std::string port_one = "http://127.0.0.1:1";
  const std::string refused = port_one + "/desktop";
  const std::vector<Case> cases = {
      {"the application's own",
       port_one,
       {
           {0s, LoadStarted{refused}, {}},
           {0s, Committed{"about:blank"}, {own_page(refused, kRestricted), arm_retry(5s), WatchNetwork{}}},
           kErrorPageStarts,
           kErrorPageCommits,
           {5s, TimerFired{Timer::Retry}, {Load{refused}}},
           {0s, LoadStarted{refused}, {}},
           {0s, Committed{"about:blank"}, {own_page(refused, kRestricted), arm_retry(10s)}},
       }},
      {"another origin's, after a redirect",
       kApp,
       {
           {0s, LoadStarted{kApp + "/go"}, {}},
           {0s, LoadStarted{"https://localhost:6000/"}, {}},
           {0s, Committed{"about:blank"}, {foreign_page("https://localhost:6000/", kRestricted)}},
           kErrorPageStarts,
           kErrorPageCommits,
       }},
      {"no web address asked",
       kApp,
       {
           {0s, LoadStarted{"about:blank"}, {}},
           {0s, Committed{"about:blank"}, {}},
           {0s, Committed{"about:blank"}, {}},
       }},
      {"each load asks anew",
       kApp,
       {
           {0s, LoadStarted{kDesktop}, {}},
           {0s, Committed{kDesktop}, {}},
           {0s, Committed{"about:blank"}, {}},
       }},
      // Another load committed before the error page did: the error page's own commit is
      // looked at as any other then.
      {"the error page overtaken",
       kApp,
       {
           failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
           {0s, LoadStarted{kDesktop + "?next"}, {}},
           {0s, Committed{kDesktop + "?next"}, {kCancelRetry}},
           {0s, Committed{"about:blank"}, {}},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.steps, c.app);
  }
}

// A burst of changes tries once; a change with no network, or where nothing is to be tried,
// still counts in the burst.
TEST(RecoveryMachine, ANetworkChangeTriesAtOnceOncePerBurst) {
  play({
      {0s, NetworkChanged{true}, {}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}, 1s),
      kErrorPageCommits,
      {3999ms, NetworkChanged{true}, {}},
      {5s, NetworkChanged{true}, {kCancelRetry, Load{kDesktop}}},
      // The backoff goes on from where it was.
      failed(kDesktop, {own_page(kDesktop), arm_retry(10s)}),
      kErrorPageCommits,
      {4999ms, NetworkChanged{true}, {}},
      {4999ms, NetworkChanged{true}, {}},
      {5s, NetworkChanged{false}, {}},
      {1s, NetworkChanged{true}, {}},
      {5s, NetworkChanged{true}, {kCancelRetry, Load{kDesktop}}},
  });
}

TEST(RecoveryMachine, AnEndedWebProcessReloadsThreeTimesInFiveMinutesThenThePageSaysItStopped) {
  struct Case {
    ProcessEnd reason;
    std::string what;
    std::string stopped_reason;
  };
  const std::vector<Case> cases = {
      {ProcessEnd::Crashed, "crashed", "Its web process crashed."},
      {ProcessEnd::ExceededMemory, "exceeded its memory limit", "It used more memory than it may."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessEnded ended{c.reason, kDesktop};
    play({
        {0s, ended, {reloading(c.what), Reload{false}}},
        {1min, ended, {reloading(c.what), Reload{false}}},
        {1min, ended, {reloading(c.what), Reload{false}}},
        {2min, ended, {stopping(c.what), stopped(kDesktop, c.stopped_reason)}},
        kErrorPageStarts,
        kErrorPageCommits,
        {0s, NetworkChanged{true}, {}},
        {0s, ReloadAsked{false}, {Load{kDesktop}}},
        {0s, Committed{kDesktop}, {}},
        // A refusal spends nothing: the first end leaves the span five minutes after it came.
        {59s, ended, {stopping(c.what), stopped(kDesktop, c.stopped_reason)}},
        kErrorPageCommits,
        {0s, NavigationAsked{kRetryLink}, {IgnoreNavigation{}, Load{kDesktop}}, true},
        {0s, Committed{kDesktop}, {}},
        {1s, ended, {reloading(c.what), Reload{false}}},
    });
  }
}

// The error page's own web process ends: what loads again is the page it stands for, and the
// page that says it stopped names that one too.
TEST(RecoveryMachine, AnEndedWebProcessOfTheErrorPageLoadsThePageItStandsFor) {
  const ProcessEnded ended{ProcessEnd::Crashed, "about:blank"};
  play({
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
      kErrorPageCommits,
      {1s, ended, {reloading(), kCancelRetry, Load{kDesktop}}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(10s)}),
      kErrorPageCommits,
      {1s, ended, {reloading(), kCancelRetry, Load{kDesktop}}},
      // Ended before the retry's load failed: nothing armed to cancel.
      {1s, ended, {reloading(), Load{kDesktop}}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(20s)}),
      kErrorPageCommits,
      {1s, ended, {stopping(), kCancelRetry, stopped(kDesktop)}},
      kErrorPageCommits,
      // Stopped: the network does not try it again, a person does.
      {5s, NetworkChanged{true}, {}},
      {0s, ReloadAsked{true}, {Load{kDesktop}}},
  });
}

TEST(RecoveryMachine, APageThatStoppedWithNoAddressOffersNothingToLoad) {
  const ProcessEnded ended{ProcessEnd::Crashed, ""};
  play({
      {0s, ended, {reloading(), Reload{false}}},
      {0s, ended, {reloading(), Reload{false}}},
      {0s, ended, {reloading(), Reload{false}}},
      {0s, ended, {stopping(), stopped("")}},
      {0s, ReloadAsked{false}, {}},
      {0s, NavigationAsked{kRetryLink}, {IgnoreNavigation{}}, true},
  });
}

// The not-responding dialog's Reload ends the web process itself, and reloads on its own.
TEST(RecoveryMachine, AWebProcessTheShellEndedIsNoCrash) {
  const ProcessEnded by_api{ProcessEnd::ByApi, kDesktop};
  play({
      {0s, AnswerChanged{false}, {kArmHang}},
      {0s, by_api, {}},
      {0s, by_api, {}},
      {0s, by_api, {}},
      {0s, by_api, {}},
      {0s, ProcessEnded{ProcessEnd::Crashed, kDesktop}, {kCancelHang, reloading(), Reload{false}}},
  });
}

TEST(RecoveryMachine, APageThatStopsAnsweringGetsTheDialogAfterTenSecondsAndLosesItWhenItAnswers) {
  play({
      {0s, AnswerChanged{true}, {}},
      {0s, AnswerChanged{false}, {kArmHang}},
      {5s, AnswerChanged{false}, {}},
      {0s, AnswerChanged{true}, {kCancelHang}},
      {0s, AnswerChanged{false}, {kArmHang}},
      // It answered between the timer's end and the question.
      {10s, TimerFired{Timer::Hang, true}, {}},
      {0s, AnswerChanged{false}, {kArmHang}},
      {10s, TimerFired{Timer::Hang, false}, {OpenDialog{}}},
      {0s, AnswerChanged{false}, {}},
      {0s, AnswerChanged{true}, {CloseDialog{}}},
      {0s, AnswerChanged{true}, {}},
  });
}

TEST(RecoveryMachine, TheDialogsWaitAsksAgainTenSecondsLaterAndItsReloadStartsAFreshWebProcess) {
  play({
      {0s, AnswerChanged{false}, {kArmHang}},
      {10s, TimerFired{Timer::Hang, false}, {OpenDialog{}}},
      {3s, DialogAnswered{false, false}, {CloseDialog{}, kArmHang}},
      {10s, TimerFired{Timer::Hang, false}, {OpenDialog{}}},
      // Wait when the page answers again: nothing more to ask.
      {3s, DialogAnswered{false, true}, {CloseDialog{}}},
      {0s, AnswerChanged{false}, {kArmHang}},
      {10s, TimerFired{Timer::Hang, false}, {OpenDialog{}}},
      {3s, DialogAnswered{true, false}, {CloseDialog{}, TerminateWebProcess{}, Reload{false}}},
      {0s, ProcessEnded{ProcessEnd::ByApi, kDesktop}, {}},
      // The web process ends while the dialog asks: the page reloads and the question goes.
      {0s, AnswerChanged{false}, {kArmHang}},
      {10s, TimerFired{Timer::Hang, false}, {OpenDialog{}}},
      {0s, ProcessEnded{ProcessEnd::Crashed, kDesktop}, {CloseDialog{}, reloading(), Reload{false}}},
      // On the error page the dialog's Reload loads the page it stands for.
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
      {0s, AnswerChanged{false}, {kArmHang}},
      {10s, TimerFired{Timer::Hang, false}, {OpenDialog{}}},
      {0s, DialogAnswered{true, false}, {CloseDialog{}, TerminateWebProcess{}, kCancelRetry, Load{kDesktop}}},
  });
}

TEST(RecoveryMachine, TheReloadKeysReloadThePageOrLoadWhatTheErrorPageStandsFor) {
  play({
      {0s, ReloadAsked{false}, {Reload{false}}},
      {0s, ReloadAsked{true}, {Reload{true}}},
      failed(kDesktop, {own_page(kDesktop), arm_retry(5s), WatchNetwork{}}),
      kErrorPageCommits,
      {1s, ReloadAsked{true}, {kCancelRetry, Load{kDesktop}}},
      {0s, ReloadAsked{false}, {Load{kDesktop}}},
      {0s, LoadStarted{kDesktop}, {}},
      {0s, Committed{kDesktop}, {}},
      {0s, ReloadAsked{false}, {Reload{false}}},
  });
}

}  // namespace
}  // namespace quarn::shell
