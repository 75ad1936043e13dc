#include "app/startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <gtk/gtk.h>

#include "app/run_events.hpp"
#include "base/diagnostics.hpp"
#include "base/identity.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "bridge/bridge.hpp"
#include "commands/auth.hpp"
#include "commands/auth_state.hpp"
#include "commands/opener.hpp"
#include "commands/router.hpp"
#include "commands/web_settings.hpp"
#include "commands/window_ready.hpp"
#include "lifecycle/quit_gate.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/resume.hpp"
#include "local_runner/state.hpp"
#include "local_tray/tray.hpp"
#include "manifest/assets.hpp"
#include "manifest/capabilities.hpp"
#include "manifest/config.hpp"
#include "notifications/commands.hpp"
#include "origin/base_url.hpp"
#include "permissions/table.hpp"
#include "shell/program_library.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "updates/facility.hpp"
#include "updates/package_file.hpp"
#include "updates/update_loop.hpp"
#include "updates/update_state.hpp"

namespace quarn::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "app-context";
constexpr std::string_view kDesktopPath = "/desktop";
constexpr std::string_view kDeepLinkFacility = "deep-link";
constexpr std::string_view kUpdaterFacility = "updater";

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fatal(std::string_view text) {
  base::diagnostic({}, text);
  end_process(shell::kFatalExit);
}

// What the application is built from; made before anything else needs it.
struct AppContext {
  manifest::Config config;
  std::shared_ptr<const permissions::PermissionTable> permissions;
  std::string fallback_page;
  std::span<const std::uint8_t> icon;
};

base::Result<AppContext> build_context() {
  auto config = manifest::build_config();
  if (!config) return std::unexpected(config.error());
  auto table = manifest::permission_table(config->capabilities);
  if (!table) return std::unexpected("permission table: " + table.error());
  auto permissions = std::make_shared<const permissions::PermissionTable>(std::move(*table));
  std::span<const std::uint8_t> icon = manifest::window_icon_rgba();
  return AppContext{std::move(*config), std::move(permissions), manifest::fallback_page(), icon};
}

// The context's literals are deep; a thread of its own with a large stack builds them.
AppContext build_context_on_own_thread() {
  struct Job {
    std::optional<base::Result<AppContext>> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), kContextThreadName);
        try {
          job->out = build_context();
        } catch (...) {
          job->out = std::unexpected(base::describe_exception(std::current_exception()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string(kThreadFailed) + ": " + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.out || !*job.out) {
    base::diagnostic({}, job.out ? job.out->error() : "no context was built");
    fatal(kContextFailed);
  }
  return std::move(**job.out);
}

// Registrations recorded in order and applied when the application is built.
class AppBuilder {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states_.push_back([state](shell::App& app) { app.manage<T>(state); });
  }
  void apply_states(shell::App& app) const {
    for (const auto& apply : states_) apply(app);
  }

 private:
  std::vector<std::function<void(shell::App&)>> states_;
};

updates::FacilitySettings update_settings(const manifest::Config& config) {
  updates::FacilitySettings settings;
  settings.current_version = config.identity.version;
  settings.package_name = std::string(base::kDebianPackageName);
  if (auto updater = config.facility(kUpdaterFacility)) {
    auto endpoints = updater->find("endpoints");
    if (endpoints != updater->end() && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string()) {
      settings.endpoint = endpoints->front().get<std::string>();
    }
    auto pubkey = updater->find("pubkey");
    if (pubkey != updater->end() && pubkey->is_string()) settings.public_key = pubkey->get<std::string>();
  }
  return settings;
}

shell::DeepLinkConfig deep_link_config(const manifest::Config& config) {
  shell::DeepLinkConfig out;
  out.product_name = config.identity.product_name;
  out.entry_name = config.identity.main_binary_name;
  out.schemes = shell::desktop_schemes(config.facility(kDeepLinkFacility));
  out.icons = manifest::desktop_icons();
  return out;
}

// Every scheme the deep-link settings list for the desktop, in order; the first failure stops.
base::Status register_schemes(shell::DeepLink& deep_link) {
  for (const auto& scheme : deep_link.schemes()) {
    if (auto registered = deep_link.register_scheme(scheme); !registered) return registered;
  }
  return {};
}

// What follows the scheme registration, on the UI thread once it has succeeded.
base::Status finish_setup(const shell::App& app, shell::DeepLink& deep_link) {
  deep_link.on_open_url([app](const std::string& payload) { commands::on_deep_link_urls(app, payload); });

  auto launch = deep_link.launch_urls();
  if (!launch) return std::unexpected(launch.error());
  for (const auto& url : *launch) commands::handle_deep_link(app, url);

  base::Runtime::global().spawn_blocking([app] { updates::run_update_loop(app); }, base::Runtime::Lane::General);
  return {};
}

}  // namespace

void setup_shell(shell::App& app, std::shared_ptr<shell::DeepLink> deep_link, SetupDone done) {
  auto desktop = base::Url::parse(base_url() + std::string(kDesktopPath));
  if (!desktop) return done(std::unexpected(origin::base_url_error(desktop.error())));

  auto spec = commands::main_window_spec(desktop->href(), commands::saved_background(app),
                               [app](shell::Window&, shell::PageLoadEvent event, const std::string&) {
                                 commands::on_main_page_load(app, event);
                               });
  if (auto built = app.platform().build_window(std::move(spec)); !built) return done(std::unexpected(built.error()));

  commands::reveal_after(app, commands::kRevealAfterSetup);

  if (auto tray = local_tray::setup(app); !tray) return done(tray);

  base::Runtime::global().spawn_blocking([app] { local_runner::resume_connected_runners(app); });
  // A run ended by a signal leaves its package copy behind; the next one clears it.
  base::Runtime::global().spawn_blocking([started = std::chrono::system_clock::now()] {
    updates::remove_stale_folders(updates::default_temp_root(), started);
  });

  // The desktop's own programs run here; on a busy desktop they take a while, and the page loads
  // meanwhile. Everything after the registration waits for it, and its failure still stops.
  base::Runtime::global().spawn_blocking([app, deep_link, done] {
    base::Status registered;
    try {
      registered = register_schemes(*deep_link);
    } catch (...) {
      registered = std::unexpected(base::describe_exception(std::current_exception()));
    }
    app.post_ui([app, deep_link, done, registered] { done(registered ? finish_setup(app, *deep_link) : registered); });
  });
}

void run(std::unique_ptr<shell::SingleInstance> instance) { run(std::move(instance), StartupHooks{}); }

void run(std::unique_ptr<shell::SingleInstance> instance, const StartupHooks& hooks) {
  // 1. The builder records everything first; the application is made from it in step 7.
  AppBuilder builder;

  // 2. The managed states, in this order.
  builder.manage(std::make_shared<commands::AuthState>());
  builder.manage(std::make_shared<updates::DesktopUpdateState>());
  builder.manage(std::make_shared<local_runner::LocalRunnerState>());
  builder.manage(std::make_shared<lifecycle::LocalTrayState>());
  builder.manage(std::make_shared<commands::LaunchReveal>());

  // 3. The command router goes behind the page bridge once the application exists.
  bridge::Bridge bridge;

  // 4. The facilities are only recorded here; they start in step 7 in this order: single
  // instance (claimed by the executable, served from here on), window state, self-update, deep
  // link, URL opener, notifications.
  // 5. The setup hook is setup_shell, handed to the loop in step 8.

  // 6. The application context.
  AppContext context = build_context_on_own_thread();

  // 7. The application.
  shell::GtkPlatform::Options options;
  options.identifier = context.config.identity.identifier;
  options.fallback_page = context.fallback_page;
  options.app_url = origin::base_url();
  auto platform = shell::GtkPlatform::create(std::move(options));
  if (!platform) fatal(std::string(shell::kBuildFailed) + ": " + platform.error());
  if (hooks.platform_created) hooks.platform_created(**platform);
  if (auto icon = (*platform)->set_default_icon(context.icon); !icon) {
    fatal(std::string(shell::kBuildFailed) + ": " + icon.error());
  }
  shell::App app(*platform);
  builder.apply_states(app);
  bridge.set_router([app](shell::Invocation& call) { return commands::dispatch_command(app, call); });
  bridge.set_permissions(context.permissions);

  auto deep_link = std::make_shared<shell::DeepLink>(deep_link_config(context.config));

  instance->serve([app, deep_link](std::vector<std::string> args, std::string cwd, std::string token) {
    deep_link->handle_cli_arguments(args);
    on_second_instance(app, args, cwd, token);
  });
  // The web context and the network process start while the window is still being built.
  (*platform)->prepare_for(base_url());

  auto window_state = shell::WindowState::for_platform(**platform);
  if (!window_state) fatal(std::string(shell::kBuildFailed) + ": " + window_state.error());
  (*platform)->set_web_view_hook((*window_state)->wrap(
      [bridge](WebKitWebView* view, WebKitUserContentManager* manager, std::shared_ptr<shell::Window> window) mutable {
        bridge.attach(view, manager, std::move(window));
      }));

  // The self-update facility: its settings, and a restart that frees the bus name for the
  // program it starts.
  auto updater = update_settings(context.config);
  if (hooks.update_settings) hooks.update_settings(updater);
  updates::configure_facility(std::move(updater));
  (*platform)->set_before_restart([&instance] {
    local_runner::end_runner_runs();
    instance.reset();
  });
  // The URL opener: its link-click script is among the bridge's page scripts, its command here.
  bridge.set_facilities([](shell::Invocation& call, const permissions::Admission& admission) {
    return commands::opener_command(call, admission);
  });
  // Notifications: the page-side permission state only, and the icon name.
  notifications::take_icon_name();

  // 8. The loop, until the application exits.
  (*platform)->set_run_event_handler([app](shell::RunEvent& event) { on_run_event(app, event); });
  auto ended = (*platform)->run([&app, deep_link](SetupDone done) { setup_shell(app, deep_link, std::move(done)); });
  if (!ended) fatal(std::string(kSetupFailed) + ended.error());
  // Whichever way the loop ended (a quit, a signal), no runner run outlives the program.
  local_runner::end_runner_runs();
  instance.reset();
  end_process(*ended);
}

}  // namespace quarn::app
