// The cost of one page call through the bridge (key check, permission table, router, answer)
// against the floor: a bare echo handler on the same transport in the same page, sent the same
// text, measured in the same run. Calls go one after another, then 64 at a time; floor and bridge take turns in
// blocks so that both see the same machine; a case's ratio is the median of the ratios of
// neighbouring blocks. The last line is the worse of the two ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "commands/router.hpp"
#include "manifest/capabilities.hpp"
#include "permissions/check.hpp"
#include "permissions/table.hpp"
#include "shell/app.hpp"
#include "shell/gtk_platform.hpp"
#include "updates/update_state.hpp"

namespace {

using quarn::base::Json;

// Calls per path in each case: in blocks of 500 they make 40 floor and 40 bridge blocks, so a
// case's ratio is the median of 40 pairs. The page runs only whole blocks, so keep this a multiple
// of kBlock.
constexpr int kCalls = 20000;
constexpr int kBlock = 500;
// The result rows spell this number out in their labels, so a change here needs the same change
// there.
constexpr int kInFlight = 64;
constexpr int kWarmUp = 1000;
constexpr double kGoal = 1.10;
// The page looks the handler up by this name in its own text, so the two must change together.
constexpr const char* kFloorHandler = "floorEcho";
// Used only in the printed heading; the page writes the command's name itself, in the floor's
// message and in the bridge call.
constexpr const char* kCommand = "desktop_update_status";

// Each case alternates blocks of floor and bridge calls and reports microseconds per call for
// every block.
constexpr const char* kPage = R"html(<!doctype html><title>bench</title><script>
  var floor = window.webkit.messageHandlers.floorEcho;
  // The floor posts the text the bundle posts for the same call (a view key's worth of
  // characters, then the call): the same bytes on the same transport, echoed back bare.
  var floorMessage = "k".repeat(32) + JSON.stringify(["desktop_update_status", {}]);
  function floorCall() { return floor.postMessage(floorMessage); }
  function bridgeCall() { return window.desktopBridge.core.invoke("desktop_update_status", {}); }

  async function sequential(call, count) {
    var start = performance.now();
    for (var i = 0; i < count; i++) await call();
    return (performance.now() - start) * 1000 / count;
  }

  function inFlight(call, count, width) {
    return new Promise(function (resolve, reject) {
      var started = 0, done = 0, start = performance.now();
      function next() {
        if (started === count) return;
        started++;
        call().then(function () {
          done++;
          if (done === count) resolve((performance.now() - start) * 1000 / count);
          else next();
        }, reject);
      }
      for (var k = 0; k < width; k++) next();
    });
  }

  async function measure(width, calls, block) {
    var run = width === 1 ? function (c, n) { return sequential(c, n); }
                          : function (c, n) { return inFlight(c, n, width); };
    var out = { floor: [], bridge: [] };
    for (var done = 0; done < calls; done += block) {
      out.floor.push(await run(floorCall, block));
      out.bridge.push(await run(bridgeCall, block));
    }
    return out;
  }
</script>)html";

// Answers with the message's own text behind one extra character. TRUE tells WebKit that the reply
// has been dealt with here.
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  std::string answer = std::string("o") + text;
  g_free(text);
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

void serve(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  soup_server_message_set_status(message, 200, nullptr);
  // A cross-origin isolated page gets a fine-grained performance.now(); otherwise it ticks in
  // whole milliseconds, coarse against a block of calls.
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  // Isolation needs both headers. The page reports whether it got it, and main adds a note to the
  // heading if not.
  soup_message_headers_replace(headers, "Cross-Origin-Opener-Policy", "same-origin");
  soup_message_headers_replace(headers, "Cross-Origin-Embedder-Policy", "require-corp");
  // The literal lives as long as the program, so libsoup may point at it without a copy. The
  // length leaves out the closing zero byte.
  soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kPage, std::char_traits<char>::length(kPage));
}

// Turns the default main context until done holds. The server and the script results are served
// from that loop on this thread, so a plain sleep here would stall the very thing awaited.
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Runs body as the body of an async function in the page, so it may use await and hands its result
// back with return. The call itself returns at once; the answer comes through the callback while
// run_until turns the loop. Empty when the script fails or no answer comes in time.
std::optional<Json> run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::optional<Json> value;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          out->value = Json::parse(json ? json : "null", nullptr, false);
          g_free(json);
          g_object_unref(value);
        } else {
          std::fprintf(stderr, "page script failed: %s\n", error->message);
          g_error_free(error);
        }
        // Set on failure too, or a script that threw would hold the wait until its limit.
        out->done = true;
      },
      &out);
  if (!run_until([&] { return out.done; }, std::chrono::seconds(600))) return std::nullopt;
  return out.value;
}

// Sorts its own copy, so the caller's blocks keep their order. An even count averages the two
// middle values: 40 blocks use the sorted places 19 and 20. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
  double floor_us;
  double bridge_us;
  double ratio;  // median over neighbouring blocks: slow spells of the machine hit both alike
};

// Runs one case in the page and waits for it. Width 1 awaits each call before the next. Times are
// a block's wall time divided by its calls, so with 64 open they show throughput and not how long
// a single call takes.
std::optional<Figures> measure(WebKitWebView* view, int width) {
  auto got = run_js(view, "return await measure(" + std::to_string(width) + ", " + std::to_string(kCalls) + ", " +
                              std::to_string(kBlock) + ");");
  if (!got || !got->is_object()) return std::nullopt;
  auto floor = (*got)["floor"].get<std::vector<double>>();
  auto bridge = (*got)["bridge"].get<std::vector<double>>();
  std::vector<double> ratios;
  // Block i of the bridge ran right after block i of the floor. With floor blocks 10, 20, 40 and
  // bridge blocks 11, 30, 42 the ratios are 1.1, 1.5 and 1.05, so their median is 1.1, while the
  // medians 20 and 30 would give 1.5.
  for (std::size_t i = 0; i < floor.size() && i < bridge.size(); ++i) ratios.push_back(bridge[i] / floor[i]);
  return Figures{median(floor), median(bridge), median(ratios)};
}

// The median block of one path: for reading the scale, not the ratio.
void print_row(const char* mode, const char* what, double us) {
  // A million over microseconds per call gives calls per second: 50 us is 20000 calls/s.
  std::printf("%-14s %-7s %9.1f us/call %10.0f calls/s (median block)\n", mode, what, us, 1e6 / us);
}

}  // namespace

// The server comes up first because its port is part of the origin that the table grants and the
// window loads. Status 1 means that setup or a measurement failed; a ratio above the goal still
// ends with 0.
int main() {
  auto made = quarn::shell::GtkPlatform::create({"app.quarn.bench.bridge", "<html></html>"});
  if (!made) {
    std::fprintf(stderr, "no display: %s\n", made.error().c_str());
    return 1;
  }
  std::shared_ptr<quarn::shell::GtkPlatform> platform = *made;
  quarn::shell::App app(platform);
  app.manage(std::make_shared<quarn::updates::DesktopUpdateState>());

  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, serve, nullptr, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose a free port, which is read back below.
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "listen: %s\n", error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  const std::string origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  // The real table, its one remote origin being this loopback page, and the real router.
  auto table = quarn::manifest::permission_table(origin);
  if (!table) {
    std::fprintf(stderr, "table: %s\n", table.error().c_str());
    return 1;
  }
  // Shared so that the decide callback keeps the table alive for as long as the bridge holds the
  // callback.
  auto shared_table = std::make_shared<const quarn::permissions::PermissionTable>(std::move(*table));
  quarn::bridge::Bridge bridge;
  bridge.set_decide([shared_table](std::string_view key, std::string_view label, std::string_view url) {
    return quarn::permissions::admit(*shared_table, key, label, label, url);
  });
  bridge.set_trusted_origins(quarn::permissions::granted_origins(*shared_table));
  bridge.set_router([app](quarn::shell::Invocation& call) { return quarn::commands::dispatch_command(app, call); });

  WebKitWebView* view = nullptr;
  // Must be set before build_window. The page's script takes the floor handler from
  // messageHandlers as it loads, so the handler has to be registered on the manager by then.
  platform->set_web_view_hook([&](WebKitWebView* v, WebKitUserContentManager* manager,
                                  std::shared_ptr<quarn::shell::Window> window) mutable {
    bridge.attach(v, manager, window);
    // The part after the double colon must equal the registered handler name, or echo gets no
    // messages. Connecting before registering leaves no moment in which a message finds no
    // listener.
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kFloorHandler).c_str(),
                     G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kFloorHandler, nullptr);
    view = v;
  });
  bool finished = false;
  quarn::shell::WindowSpec spec;
  spec.label = "main";
  spec.url = origin + "/bench";
  spec.title = "bench";
  spec.on_page_load = [&](quarn::shell::Window&, quarn::shell::PageLoadEvent event, const std::string&) {
    finished = finished || event == quarn::shell::PageLoadEvent::Finished;
  };
  auto built = platform->build_window(std::move(spec));
  if (!built || !run_until([&] { return finished; }, std::chrono::seconds(60)) || !view) {
    std::fprintf(stderr, "the bench page did not load\n");
    return 1;
  }

  // Both paths must answer what we expect before anything is timed.
  auto check = run_js(view, "var a = await bridgeCall(); var b = await floorCall(); return [a, b, self.crossOriginIsolated];");
  // Element 0 is the bridge's answer, which must be an object with a phase. A floor call that
  // rejects makes the whole script fail and leaves check empty.
  if (!check || !check->is_array() || !(*check)[0].is_object() || !(*check)[0].contains("phase")) {
    std::fprintf(stderr, "the bridge call did not answer: %s\n", check ? check->dump().c_str() : "nothing");
    return 1;
  }
  // Two blocks of 500 sequential calls on each path, the result dropped, so that first-use costs
  // fall outside the measured blocks.
  run_js(view, "return await measure(1, " + std::to_string(kWarmUp) + ", " + std::to_string(kWarmUp / 2) + ");");

  std::printf("bridge bench: %d calls per case (%s, median of %d-call blocks), page on %s%s\n", kCalls, kCommand,
              kBlock, origin.c_str(), (*check)[2] == true ? "" : " (coarse page clock)");
  auto sequential = measure(view, 1);
  auto parallel = measure(view, kInFlight);
  if (!sequential || !parallel) {
    std::fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  print_row("sequential", "floor", sequential->floor_us);
  print_row("sequential", "bridge", sequential->bridge_us);
  print_row("64 in flight", "floor", parallel->floor_us);
  print_row("64 in flight", "bridge", parallel->bridge_us);
  // A case's ratio is the median of its blocks' ratios, not the quotient of the medians above.
  const double sequential_ratio = sequential->ratio;
  const double parallel_ratio = parallel->ratio;
  std::printf("ratio sequential   %.2f (bridge/floor)\n", sequential_ratio);
  std::printf("ratio 64 in flight %.2f (bridge/floor)\n", parallel_ratio);
  std::printf("goal: each at most %.2f\n", kGoal);
  const bool parallel_worse = parallel_ratio > sequential_ratio;
  // With 1.04 sequential and 1.09 in flight this prints 1.09 and names 64 in flight; a tie is put
  // down to sequential.
  std::printf("ratio %.2f (the worse of the two: %s)\n", std::max(sequential_ratio, parallel_ratio),
              parallel_worse ? "64 in flight" : "sequential");
  soup_server_disconnect(server);
  g_object_unref(server);
  return 0;
}
