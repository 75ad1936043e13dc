#pragma once

// Start-up: the managed states, the router, the facilities, the application context, the setup
// hook and the event loop, in that order.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "origin/base_url.hpp"
#include "shell/deep_link.hpp"
#include "shell/gtk_platform.hpp"
#include "shell/single_instance.hpp"
#include "updates/facility.hpp"

namespace quarn::app {

inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed = "the generated application context failed during its creation";
inline constexpr std::string_view kSetupFailed = "Failed to setup app: error encountered during setup hook: ";

// The hosted web application's base URL, read afresh at every call.
inline std::string base_url() { return origin::base_url(); }

// What a build of the program adds to the platform before any window exists.
struct StartupHooks {
  std::function<void(shell::GtkPlatform&)> platform_created;
  // Changes the self-update facility's settings made from the configuration.
  std::function<void(updates::FacilitySettings&)> update_settings;
};

// Runs the application of a first instance (or one that runs alone) on the calling (main) thread
// until it ends, serving later launches through instance; ends the process.
[[noreturn]] void run(std::unique_ptr<shell::SingleInstance> instance);
[[noreturn]] void run(std::unique_ptr<shell::SingleInstance> instance, const StartupHooks& hooks);

// Reports the setup hook's outcome, once, on the UI thread.
using SetupDone = shell::GtkPlatform::SetupDone;

// The setup hook: builds the hidden main window, starts the reveal timer, the tray, the runner
// resumption and the update loop, registers the URL schemes and handles the launch links. The
// registration runs off the UI thread; what comes after it (the link listener, the launch links,
// the update loop) runs on the UI thread once it has succeeded, and then done gets the outcome.
// A failing step reports its error and the steps after it do not run.
void setup_shell(shell::App& app, std::shared_ptr<shell::DeepLink> deep_link, SetupDone done);

}  // namespace quarn::app
