/*
 * Runs the GTK main loop and its web windows on one UI thread, and turns requests from other
 * threads into jobs on that loop. The platform object is a thin front for a shared Core; posted
 * jobs, signal sources and windows refer to it weakly, so a late callback finds nothing once it is
 * gone. A run creates the loop, posts the setup hook and ends through finish, reached by an
 * unprevented exit request, an end signal or a forced exit; a failed setup quits the loop
 * directly. The web context is made on first need, so the hooks and fallback page wait in Core
 * until then.
 */
#include "shell/gtk_platform.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/glib_holders.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "shell/content_scheme.hpp"
#include "shell/gtk_folder_picker.hpp"
#include "shell/program_library.hpp"
#include "shell/rendering_path.hpp"
#include "shell/user_dirs.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kOffUiThread = "windows are built on the UI thread";
constexpr const char* kRunOffUiThread = "the run loop must run on the thread that created the platform";
constexpr const char* kAlreadyRunning = "the run loop is already running";
constexpr const char* kExiting = "the application is exiting";
constexpr const char* kCookieFile = "cookies.sqlite";
constexpr std::size_t kIconSide = 32;
// Four bytes a pixel and no row padding: 32 * 32 * 4 = 4096, the one length set_default_icon
// accepts.
constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

// Carries a job through GLib's untyped pointer. The source owns it, and free_posted deletes it
// with the source, whether or not the job ran.
struct Posted {
  std::function<void()> job;
};

gboolean run_posted(gpointer data) {
  base::guarded("shell: a job posted to the UI thread", [&] { static_cast<Posted*>(data)->job(); });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// Never g_main_context_invoke: it runs the job on the calling thread whenever that thread can
// acquire the default context, which a worker can between two loop iterations.
void post_to_ui(std::function<void()> job) {
  base::GSourcePtr source(g_idle_source_new());
  // Idle sources start at a lower priority, behind redraws. At the default priority jobs rank with
  // ordinary events, and those of equal priority run in the order they were posted.
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_posted, new Posted{std::move(job)}, free_posted);
  // A null context means the default one. Attaching is allowed from any thread and wakes a
  // sleeping loop; the context takes its own reference, so dropping ours on return is fine.
  g_source_attach(source.get(), nullptr);
}

// The program file as it was at start. An update replaces the file under that path, while
// /proc/self/exe keeps naming the old, deleted one.
std::string program_path_at_start() {
  auto path = base::own_executable();
  return path ? path->string() : std::string("/proc/self/exe");
}

// Starts the program at program in this process, with the arguments it was started with.
void exec_program(const std::string& program) {
  // argv points into these strings, so args must stay alive and unchanged until execv, which
  // returns only when it fails.
  auto args = base::own_arguments().value_or(std::vector<std::string>());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Text still in stdio buffers would vanish with the old process image; a null argument flushes
  // every open output stream.
  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  base::diagnostic("shell: restart failed: ", std::strerror(errno));
}

}  // namespace

struct GtkPlatform::Core final : WindowHost, std::enable_shared_from_this<Core> {
  std::string identifier;
  UserDirs dirs;
  base::Result<std::filesystem::path> resources;
  std::thread::id ui_thread;
  base::GRef<WebKitWebContext> context;  // made by web_context()
  std::string fallback_page;  // served once the context is made
  std::vector<std::function<void(WebKitWebContext*)>> context_hooks;
  base::GRef<GdkPixbuf> icon;
  // Windows are built with a pointer to this list, so a change to it affects the windows built
  // afterwards.
  std::vector<WebViewHook> hooks;
  RunEventHandler handler;
  std::string program = program_path_at_start();
  RenderingPath rendering = machine_rendering_path();
  std::string app_url;
  std::function<void()> before_restart;

  // Guards registry alone, and is released before window or handler code is called: destroying a
  // window comes back through window_destroyed, which takes this non-recursive mutex again.
  mutable std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<WebWindow>> registry;

  // UI thread only.
  base::GMainLoopPtr loop;
  bool starting = false;  // the setup hook has not reported yet: shows wait
  bool exiting = false;  // no more close or exit requests: windows are being torn down
  // Set once, by finish; later exit requests, forced exits and signals then change nothing.
  bool finished = false;
  bool restart_pending = false;
  int exit_code = 0;

  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread; }

  // Makes the context on the first call and returns the same one afterwards. Lasting storage needs
  // both the data and the cache directory; with either missing, the ephemeral manager keeps
  // website data in memory for this run.
  WebKitWebContext* web_context() {
    if (context) return context.get();
    base::GRef<WebKitWebsiteDataManager> data;
    const bool lasting = dirs.local_data && dirs.cache;
    if (lasting) {
      data = base::GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
          "base-data-directory", dirs.local_data->c_str(), "base-cache-directory", dirs.cache->c_str(), nullptr));
    } else {
      data = base::GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    }
    {
      // The guard has to live through the creation of the context, and the block ends it right
      // after.
      EglHidden hidden(web_context_without_egl(rendering));
      context = base::GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    }
    if (lasting) {
      // WebKit keeps cookies in memory unless told otherwise: a signed-in session would end with
      // every run. Set once the context exists; before that the setting does not reach the
      // network process. A directory that cannot be made shows as cookies that do not last.
      std::error_code ignored;
      std::filesystem::create_directories(*dirs.local_data, ignored);
      const auto cookies = *dirs.local_data / kCookieFile;
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                   cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    register_content_scheme(context.get(), std::move(fallback_page));
    // The list is emptied before the first hook runs, so a hook that calls on_web_context does not
    // alter the vector being walked. It finds the context set and its own hook is run at once.
    for (auto& hook : std::exchange(context_hooks, {})) hook(context.get());
    return context.get();
  }
  bool holding_shows() const override { return starting; }

  // Runs the handler within the call, so that a caller can read event.prevented() straight
  // afterwards. With no handler the event comes back untouched.
  void deliver(RunEvent& event) {
    if (handler) base::guarded("shell: the run-event callback", [&] { handler(event); });
  }

  bool allow_close(const std::string& label) override {
    if (exiting) return true;
    auto event = RunEvent::close_requested(label);
    deliver(event);
    return !event.prevented();
  }

  // When the last window goes outside a teardown, this asks for an exit without a code. A handler
  // may prevent it, and the program then runs on with no windows.
  void window_destroyed(const std::string& label) override {
    bool none_left = false;
    {
      std::lock_guard<std::mutex> hold(registry_mutex);
      registry.erase(label);
      none_left = registry.empty();
    }
    if (none_left && !exiting) request_exit(std::nullopt);
  }

  // The copy owns its windows, so callers can destroy them while walking it, though each
  // destruction erases an entry from the registry.
  std::vector<std::shared_ptr<WebWindow>> all_windows() const {
    std::lock_guard<std::mutex> hold(registry_mutex);
    std::vector<std::shared_ptr<WebWindow>> out;
    for (const auto& [_, window] : registry) out.push_back(window);
    return out;
  }

  void destroy_windows() {
    // Set before the first window goes, or the last one would raise an exit request of its own. It
    // is not cleared again, so build_window refuses from here on.
    exiting = true;
    for (auto& window : all_windows()) window->destroy();
  }

  // At exit, before the windows go: a page stuck in a loop never reads the request to close, so
  // its web process would outlive us. The shell asks for this; it is no crash of the page.
  void end_web_processes_at_exit() {
    for (auto& window : all_windows()) {
      if (auto* view = window->web_view()) webkit_web_view_terminate_web_process(view);
    }
  }

  // The way out that a handler can refuse. The event carries the optional code, so a request
  // without one can be told from exit(0), though both end the loop with 0.
  void request_exit(std::optional<int> code) {
    if (finished) return;
    auto event = RunEvent::exit_requested(code);
    deliver(event);
    if (event.prevented()) {
      // A refused restart must not linger, or a later plain exit would execute the program again.
      restart_pending = false;
      return;
    }
    finish(code.value_or(0));
  }

  // The order matters: finished goes up before the Exit event, so a handler that leads back here
  // changes nothing; the web processes end while the windows still have their views; the loop is
  // told to quit last.
  void finish(int code) {
    if (finished) return;
    finished = true;
    exit_code = code;
    auto event = RunEvent::exit(code);
    deliver(event);
    end_web_processes_at_exit();
    destroy_windows();
    if (loop) g_main_loop_quit(loop.get());
  }

  void post(std::function<void()> job) { post_to_ui(std::move(job)); }

  // GLib dispatches this from the loop, not in signal context, so ordinary code may run. It skips
  // the exit request, and the code is 128 plus the signal: 143 for SIGTERM (15), 129 for SIGHUP
  // (1).
  static gboolean on_end_signal(gpointer data) {
    auto& [weak, signal] = *static_cast<std::pair<std::weak_ptr<Core>, int>*>(data);
    base::guarded("shell: the end-signal handler", [&] {
      if (auto core = weak.lock()) core->finish(128 + signal);
    });
    // The source has to stay attached, because run_loop removes it by its id after the loop.
    return G_SOURCE_CONTINUE;
  }
};

base::Result<std::shared_ptr<GtkPlatform>> GtkPlatform::create(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return base::fail(kNoDisplay);
  auto core = std::make_shared<Core>();
  core->identifier = options.identifier;
  core->dirs = user_dirs(options.identifier);
  core->resources = executable_dir();
  core->ui_thread = std::this_thread::get_id();
  core->fallback_page = std::move(options.fallback_page);
  core->app_url = std::move(options.app_url);
  // The loop runs on the default main context, whichever platform runs it.
  base::Runtime::global().set_ui_hook([](base::Runtime::Job job) { post_to_ui(std::move(job)); });
  return std::shared_ptr<GtkPlatform>(new GtkPlatform(std::move(core)));
}

GtkPlatform::GtkPlatform(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Widgets belong to the UI thread, so they are destroyed here only when the last reference is
// dropped there.
GtkPlatform::~GtkPlatform() {
  if (core_->on_ui_thread()) core_->destroy_windows();
}

base::Status GtkPlatform::set_default_icon(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != kIconBytes)
    return base::fail("the default icon must be 32 x 32 RGBA (" + std::to_string(kIconBytes) + " bytes), got " +
                      std::to_string(rgba.size()) + " bytes");
  // The bytes are copied, so the caller's span need not outlive the call. The length check above
  // guarantees 32 full rows of 32 * 4 = 128 bytes.
  base::GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  core_->icon = base::GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4));
  // Also GTK's own default, which the tray and the dialogs take.
  gtk_window_set_default_icon(core_->icon.get());
  return {};
}

void GtkPlatform::set_run_event_handler(RunEventHandler handler) { core_->handler = std::move(handler); }

void GtkPlatform::set_web_view_hook(WebViewHook hook) {
  core_->hooks.clear();
  add_web_view_hook(std::move(hook));
}

void GtkPlatform::add_web_view_hook(WebViewHook hook) {
  if (hook) core_->hooks.push_back(std::move(hook));
}

base::Result<int> GtkPlatform::run(std::function<base::Status()> setup) {
  return run_loop([setup = std::move(setup)](SetupDone done) { done(setup ? setup() : base::Status{}); }, false);
}

base::Result<int> GtkPlatform::run(std::function<void(SetupDone)> setup) { return run_loop(std::move(setup), true); }

// Both forms of run end here. Setup is posted, not called, so that it runs inside the loop and a
// quit it causes stops a loop already running. Afterwards a setup error takes precedence over a
// restart, and a restart over the exit code.
base::Result<int> GtkPlatform::run_loop(std::function<void(SetupDone)> setup, bool hold_shows) {
  if (!core_->on_ui_thread()) return base::fail(kRunOffUiThread);
  if (core_->loop) return base::fail(kAlreadyRunning);
  core_->loop.reset(g_main_loop_new(nullptr, FALSE));
  // Shared with the posted start and the report, which may outlive this call when the loop ends
  // first.
  struct Start {
    std::function<void(SetupDone)> setup;
    bool reported = false;  // UI thread only
    std::optional<std::string> error;
  };
  auto start = std::make_shared<Start>(Start{std::move(setup), false, std::nullopt});
  std::weak_ptr<Core> weak = core_;
  // Accepts the first report and drops the rest. starting is cleared before the windows are
  // released, so a show made from then on acts at once.
  auto finish_start = [start, weak](base::Status status) {
    auto core = weak.lock();
    if (!core || start->reported) return;
    start->reported = true;
    core->starting = false;
    if (!core->loop || core->finished) return;
    if (!status) {
      start->error = status.error();
      // This sets exiting, so no exit request follows from the last window, and a failed setup
      // ends the loop without an Exit event.
      core->destroy_windows();
      g_main_loop_quit(core->loop.get());
      return;
    }
    // Waiting windows appear before Ready is delivered, so its handler finds them shown.
    for (auto& window : core->all_windows()) window->release_show();
    auto ready = RunEvent::ready();
    core->deliver(ready);
  };
  SetupDone done = [finish_start, weak](base::Status status) {
    auto core = weak.lock();
    if (!core) return;
    if (core->on_ui_thread()) return finish_start(std::move(status));
    core->post([finish_start, status = std::move(status)] { finish_start(status); });
  };
  core_->starting = hold_shows;
  core_->post([start, weak, done] {
    auto core = weak.lock();
    // A signal or a forced exit may have ended the run while this job was queued; setup must not
    // start then.
    if (!core || !core->loop || core->finished) return;
    // Stays false only when the hook threw. If the hook had already reported, the extra report
    // below is dropped.
    bool returned = false;
    base::guarded("shell: the setup hook", [&] {
      if (start->setup) {
        start->setup(done);
      } else {
        done({});
      }
      returned = true;
    });
    // A hook that threw before it reported counts as finished, as a returning one would.
    if (!returned) done({});
  });
  // Ended from outside, the program still takes its web processes with it.
  std::vector<guint> ending;
  for (int signal : {SIGTERM, SIGHUP}) {
    // Each source owns a heap pair that its destroy notify deletes. The high priority puts it
    // ahead of posted jobs.
    ending.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal, &Core::on_end_signal,
                                            new std::pair<std::weak_ptr<Core>, int>(core_, signal),
                                            [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<Core>, int>*>(data); }));
  }
  // g_main_loop_run would forget a quit requested before it started and then not return, so a run
  // already finished skips it.
  if (!core_->finished) g_main_loop_run(core_->loop.get());
  for (guint source : ending) g_source_remove(source);
  core_->loop.reset();
  core_->starting = false;
  if (start->error) return base::fail(*start->error);
  if (core_->restart_pending) {
    if (core_->before_restart) base::guarded("shell: the restart hook", core_->before_restart);
    exec_program(core_->program);
  }
  return core_->exit_code;
}

void GtkPlatform::set_before_restart(std::function<void()> hook) { core_->before_restart = std::move(hook); }

// Posts finish instead of an exit request, so no handler can refuse it.
void GtkPlatform::exit_forced(int code) {
  std::weak_ptr<Core> weak = core_;
  core_->post([weak, code] {
    if (auto core = weak.lock()) core->finish(code);
  });
}

WebKitWebContext* GtkPlatform::web_context() const { return core_->web_context(); }

void GtkPlatform::prepare_for(const std::string& url) {
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) return;
  webkit_web_context_prefetch_dns(core_->web_context(), parsed->hostname().c_str());
}

void GtkPlatform::on_web_context(std::function<void(WebKitWebContext*)> hook) {
  if (!hook) return;
  if (core_->context) return hook(core_->context.get());
  core_->context_hooks.push_back(std::move(hook));
}

bool GtkPlatform::on_ui_thread() const { return core_->on_ui_thread(); }

std::shared_ptr<WebWindow> GtkPlatform::web_window(const std::string& label) {
  std::lock_guard<std::mutex> hold(core_->registry_mutex);
  auto it = core_->registry.find(label);
  return it == core_->registry.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkPlatform::window(const std::string& label) { return web_window(label); }

std::vector<std::shared_ptr<Window>> GtkPlatform::windows() {
  auto all = core_->all_windows();
  return {all.begin(), all.end()};
}

base::Result<std::shared_ptr<Window>> GtkPlatform::build_window(WindowSpec spec) {
  if (!core_->on_ui_thread()) return base::fail(kOffUiThread);
  if (core_->exiting) return base::fail(kExiting);
  std::string label = spec.label;
  {
    std::lock_guard<std::mutex> hold(core_->registry_mutex);
    if (core_->registry.contains(label)) return base::fail("a window labelled `" + label + "` already exists");
  }
  // The context, icon and hook list are lent from Core. The window is entered in the registry
  // after it is built, so hooks run during the build do not find it by its label.
  WebWindow::Parts parts{core_->web_context(), core_->icon.get(), &core_->hooks, core_, core_->rendering,
                         core_->app_url};
  auto window = WebWindow::build(std::move(spec), parts);
  {
    std::lock_guard<std::mutex> hold(core_->registry_mutex);
    core_->registry[label] = window;
  }
  return std::shared_ptr<Window>(window);
}

void GtkPlatform::post_ui(std::function<void()> job) { core_->post(std::move(job)); }

void GtkPlatform::exit(int code) {
  std::weak_ptr<Core> weak = core_;
  core_->post([weak, code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

void GtkPlatform::restart() {
  std::weak_ptr<Core> weak = core_;
  core_->post([weak] {
    auto core = weak.lock();
    if (!core) return;
    // Raised before the request, because a prevented request clears it again.
    core->restart_pending = true;
    core->request_exit(0);
  });
}

base::Result<std::filesystem::path> GtkPlatform::local_data_dir() { return core_->dirs.local_data; }
base::Result<std::filesystem::path> GtkPlatform::config_dir() { return core_->dirs.config; }
base::Result<std::filesystem::path> GtkPlatform::resource_dir() { return core_->resources; }

std::shared_ptr<FolderPicker> GtkPlatform::folder_picker() { return make_gtk_folder_picker(post_to_ui); }

}  // namespace quarn::shell
