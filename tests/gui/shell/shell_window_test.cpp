// Windows of the GTK layer: the settings they are built with and the operations on them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "main_loop.hpp"
#include "shell/gtk_platform.hpp"

namespace quarn {
namespace {

using gui_test::error_of;
using gui_test::eval_json;
using gui_test::eval_until;
using gui_test::HttpServer;
using gui_test::run_until;
using shell::PageLoadEvent;
using shell::Rgba;
using shell::RunEvent;
using shell::Size;
using shell::WindowSpec;

constexpr const char* kPlainPage = "<!doctype html><html><head><title>plain</title></head><body>plain</body></html>";

// Each test gets its own platform, loopback server and event log, so windows, labels and recorded
// events never carry over from one test to the next. The members are destroyed in reverse order,
// so the fixture lets go of the platform before the server that its pages load from.
class ShellWindow : public testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::GtkPlatform::create({"app.quarn.test.window", "<html>fallback</html>"});
    ASSERT_TRUE(made) << made.error();
    platform = *made;
    // The handler reads prevent_close when the event arrives, so a test can flip it between two
    // close() calls. Every event is logged before it is prevented, so a refused close still shows
    // up in seen.
    platform->set_run_event_handler([this](RunEvent& event) {
      seen.push_back(event.kind());
      if (event.kind() == RunEvent::Kind::CloseRequested && prevent_close) event.prevent();
      if (event.kind() == RunEvent::Kind::ExitRequested) event.prevent();  // the tests go on
    });
    server.serve("/plain", kPlainPage);
  }

  // Goes back to the platform for the window by label, because the tests need the WebWindow with
  // its GTK and WebKit handles. A failed build is recorded without ending the test and gives null,
  // so callers assert on the result before they use it.
  std::shared_ptr<shell::WebWindow> build(WindowSpec spec) {
    // The label is copied first because the spec is moved into build_window() and the lookup
    // afterwards still needs it.
    auto label = spec.label;
    auto built = platform->build_window(std::move(spec));
    EXPECT_TRUE(built) << built.error();
    return built ? platform->web_window(label) : nullptr;
  }

  // Waits on url(), which also follows moves inside a document, so it serves for history and
  // fragment changes as well as for loads. It returns the result unasserted, which leaves the
  // caller to choose between ASSERT_TRUE and EXPECT_TRUE.
  testing::AssertionResult committed(shell::Window& window, const std::string& url) {
    return run_until([&] { return window.url() == url; }, "the commit of " + url, [&] { return window.url(); });
  }

  // Asks GTK whether the window is really mapped. That is a different question from is_visible(),
  // and the answer may come only after the main loop has run, so tests poll for it.
  static bool mapped(shell::WebWindow& window) { return gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())); }

  HttpServer server;
  std::shared_ptr<shell::GtkPlatform> platform;
  std::vector<RunEvent::Kind> seen;
  bool prevent_close = false;
};

TEST_F(ShellWindow, BuiltHiddenLoadsItsPageThenShows) {
  std::vector<PageLoadEvent> loads;
  auto window = build({.label = "main",
                       .url = server.url("/plain"),
                       .visible = false,
                       .on_page_load = [&](shell::Window&, PageLoadEvent e, const std::string&) { loads.push_back(e); }});
  ASSERT_TRUE(window);
  // One load reports two events, Started and Finished, so a count of two means the page is
  // complete although the window was never shown.
  ASSERT_TRUE(run_until([&] { return loads.size() == 2; }, "the hidden window's page to load",
                        [&] { return std::to_string(loads.size()) + " load events"; }));
  EXPECT_EQ(server.requests_for("/plain").size(), 1u);
  EXPECT_EQ(window->is_visible(), false);
  EXPECT_FALSE(mapped(*window));

  // is_visible() must change as soon as show() or hide() returns, so it is checked without a wait.
  // Only the mapping is waited for.
  ASSERT_TRUE(window->show());
  EXPECT_EQ(window->is_visible(), true);
  EXPECT_TRUE(run_until([&] { return mapped(*window); }, "the window to map"));
  ASSERT_TRUE(window->hide());
  EXPECT_EQ(window->is_visible(), false);
}

TEST_F(ShellWindow, TitleInnerSizeAndMinimumInnerSize) {
  auto window = build({.label = "sized",
                       .url = server.url("/plain"),
                       .title = "Quarn Staging",
                       .inner_size = Size{640, 480},
                       .min_inner_size = Size{500, 400}});
  ASSERT_TRUE(window);
  EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "Quarn Staging");
  ASSERT_TRUE(run_until([&] { return mapped(*window); }, "the window to map"));
  // Describes the size for a wait that fails, or gives the error when the size cannot be read.
  auto size_text = [&] {
    auto size = window->inner_size();
    return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : size.error();
  };
  // The size is polled because GTK and the display settle it over turns of the main loop, possibly
  // after the window is mapped.
  EXPECT_TRUE(run_until(
      [&] {
        auto size = window->inner_size();
        return size && size->width == 640 && size->height == 480;
      },
      "an inner size of 640x480", size_text));
  // The script below has to run in the served page, so its commit comes first.
  ASSERT_TRUE(committed(*window, server.url("/plain")));
  // The page's viewport must equal the inner size, so nothing else in the window may take space
  // from the 640x480.
  EXPECT_TRUE(eval_until(*window, "[window.innerWidth, window.innerHeight]", "[640,480]"));

  // Asked to shrink below its minimum, the window stops at the minimum.
  gtk_window_resize(window->gtk_window(), 100, 100);
  // The resize takes effect later and 640x480 may still be reported for a while, so this waits for
  // exactly 500x400 instead of checking once.
  EXPECT_TRUE(run_until(
      [&] {
        auto size = window->inner_size();
        return size && size->width == 500 && size->height == 400;
      },
      "the minimum inner size of 500x400", size_text));
}

TEST_F(ShellWindow, UserAgentReachesServerAndPage) {
  const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) TestAgent/1.0 QuarnDesktop/0.1.2";
  auto window = build({.label = "agent", .url = server.url("/plain"), .user_agent = agent});
  ASSERT_TRUE(window);
  ASSERT_TRUE(committed(*window, server.url("/plain")));
  auto requests = server.requests_for("/plain");
  ASSERT_FALSE(requests.empty());
  // HttpServer stores header names in lower case, so the key must be written that way whatever
  // case the engine sent.
  EXPECT_EQ(requests.front().headers["user-agent"], agent);
  // eval_json() answers JSON text, so a string comes back with its quotes.
  EXPECT_EQ(eval_json(*window, "navigator.userAgent"), "\"" + agent + "\"");
}

// Each script adds its name to window.order, so the final array is the proof of the order. The
// expected order is the hook set first, the hook added later, the init scripts as listed, and then
// the page's own script.
TEST_F(ShellWindow, ScriptsRunInOrderInTheTopDocumentOnly) {
  server.serve("/framed",
               "<!doctype html><html><body><script>(window.order = window.order || []).push('page');</script>"
               "<iframe src=\"/inner\"></iframe></body></html>");
  server.serve("/inner", "<!doctype html><html><body><script>window.innerRan = true;</script></body></html>");
  std::vector<std::string> hooked;
  // Adds a script for the top frame at document start, with no allow or block list, so it applies
  // to any address. The manager keeps its own reference, hence the unref of ours.
  auto add_script = [](WebKitUserContentManager* manager, const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  platform->set_web_view_hook([&](WebKitWebView* view, WebKitUserContentManager* manager, std::shared_ptr<shell::Window> w) {
    auto web = std::dynamic_pointer_cast<shell::WebWindow>(w);
    // A failed ASSERT_TRUE in here leaves only the hook, not the test; the hooked list checked
    // after the build then stays empty and reveals it.
    ASSERT_TRUE(web && web->gtk_window() && web->web_view() == view && web->content_manager() == manager);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(web->gtk_window())));  // not shown before its scripts exist
    hooked.push_back(w->label());
    // Assigns the array where the others append. Were this script to run later, it would wipe the
    // earlier names and the final comparison would fail.
    add_script(manager, "window.order = ['hook'];");
  });
  // Adding a hook must keep the one already set. This script pushes without creating the array, so
  // it depends on the first hook's script having run.
  platform->add_web_view_hook([&](WebKitWebView*, WebKitUserContentManager* manager, std::shared_ptr<shell::Window>) {
    add_script(manager, "window.order.push('later hook');");
  });
  auto window = build({.label = "scripts",
                       .url = server.url("/framed"),
                       .init_scripts = {"(window.order = window.order || []).push('first'); window.initRan = true;",
                                        "(window.order = window.order || []).push('second');"}});
  ASSERT_TRUE(window);
  // No main loop turn was awaited since the build, so the hook must have run inside
  // build_window(), and exactly once.
  EXPECT_EQ(hooked, std::vector<std::string>{"scripts"});
  ASSERT_TRUE(committed(*window, server.url("/framed")));
  const std::string frame = "document.querySelector('iframe').contentWindow";
  // The frame must have run its own script first. Otherwise initRan could be undefined merely
  // because the frame had not loaded yet, and the last check would prove nothing.
  ASSERT_TRUE(eval_until(*window, frame + ".innerRan === true", "true"));
  EXPECT_EQ(eval_json(*window, "window.order"), R"(["hook","later hook","first","second","page"])");
  // The frame is of the same origin, so the top document may read its variables.
  EXPECT_EQ(eval_json(*window, "[window.initRan === true, " + frame + ".initRan === undefined]"), "[true,true]");
}

TEST_F(ShellWindow, PageLoadHookAndCommittedUrl) {
  struct Load {
    PageLoadEvent event;
    std::string url;
    std::string label;
  };
  std::vector<Load> loads;
  server.serve("/second", kPlainPage);
  auto window = build({.label = "loads",
                       .url = server.url("/plain"),
                       .on_page_load = [&](shell::Window& w, PageLoadEvent e, const std::string& url) {
                         loads.push_back({e, url, w.label()});
                       }});
  ASSERT_TRUE(window);
  // The main loop has not been waited on since the build, so even the first page is still
  // uncommitted and url() is empty rather than the requested address.
  EXPECT_EQ(window->url(), "");  // nothing committed yet
  auto count = [&] { return std::to_string(loads.size()) + " load events"; };
  // The first load must finish before the second starts, or the events of the two could mix and
  // the fixed order below would not hold.
  ASSERT_TRUE(run_until([&] { return loads.size() == 2; }, "the first load", count));
  ASSERT_TRUE(window->navigate(server.url("/second")));
  ASSERT_TRUE(run_until([&] { return loads.size() == 4; }, "the second load", count));
  const std::vector<std::pair<PageLoadEvent, std::string>> want = {
      {PageLoadEvent::Started, server.url("/plain")},
      {PageLoadEvent::Finished, server.url("/plain")},
      {PageLoadEvent::Started, server.url("/second")},
      {PageLoadEvent::Finished, server.url("/second")},
  };
  // Indexing loads is in range, since the wait above ended with exactly four entries, as many as
  // want has.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(loads[i].event, want[i].first) << "event " << i;
    EXPECT_EQ(loads[i].url, want[i].second) << "event " << i;
    EXPECT_EQ(loads[i].label, "loads");
  }
  EXPECT_EQ(window->url(), server.url("/second"));
}

TEST_F(ShellWindow, UrlIsTheCommittedDocumentNotAProvisionalTarget) {
  server.serve("/slow", kPlainPage);
  // The hold is placed before the navigation, so the request cannot be answered before the checks
  // have run.
  server.hold("/slow");
  auto window = build({.label = "provisional", .url = server.url("/plain")});
  ASSERT_TRUE(window);
  ASSERT_TRUE(committed(*window, server.url("/plain")));
  ASSERT_TRUE(window->navigate(server.url("/slow")));
  // The request reaching the server proves that the navigation is under way. Without this wait the
  // old address would be reported simply because nothing had happened yet.
  ASSERT_TRUE(run_until([&] { return !server.requests_for("/slow").empty(); }, "the request for /slow"));
  // The view already names the target; the document is still the first page.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window->web_view())), server.url("/slow"));
  EXPECT_EQ(window->url(), server.url("/plain"));
  server.release("/slow");
  EXPECT_TRUE(committed(*window, server.url("/slow")));
}

// The page routes itself: url() follows its history and fragment moves, and a load it starts
// counts only once it commits; committed_url() stays the document's own.
TEST_F(ShellWindow, UrlFollowsTheDocumentsOwnMovesButNoLoadBeforeItCommits) {
  HttpServer other;  // another origin
  other.serve("/slow", kPlainPage);
  other.hold("/slow");
  server.serve("/slow", kPlainPage);
  server.hold("/slow");
  auto window = build({.label = "moves", .url = server.url("/plain")});
  ASSERT_TRUE(window);
  ASSERT_TRUE(committed(*window, server.url("/plain")));
  // Runs a script that moves within the document, then checks that url() follows while
  // committed_url() stays at /plain. The scripts end in 0 so that they evaluate to a plain value
  // that can be written as JSON.
  auto follows = [&](const std::string& script, const std::string& want) {
    EXPECT_TRUE(eval_json(*window, script)) << script;
    EXPECT_TRUE(committed(*window, want)) << script;
    EXPECT_EQ(window->committed_url(), server.url("/plain")) << script;
  };
  follows("history.pushState(null, '', '/w1/tasks/t1'); 0", server.url("/w1/tasks/t1"));
  follows("location.hash = 'comments'; 0", server.url("/w1/tasks/t1#comments"));
  follows("history.replaceState(null, '', '/w1/home?tab=2'); 0", server.url("/w1/home?tab=2"));
  // The history is now /plain, /w1/tasks/t1, /w1/home?tab=2, because replaceState overwrote the
  // #comments entry. Going back one step therefore lands on /w1/tasks/t1 without the fragment.
  follows("history.back(); 0", server.url("/w1/tasks/t1"));

  // Started by the page and by the shell, to this origin and to another.
  for (const auto& [how, target] : {std::pair{"page", server.url("/slow")}, std::pair{"shell", other.url("/slow")}}) {
    // In the first round this is /w1/tasks/t1, where history.back() ended; in the second it is the
    // first server's /slow, which the first round committed.
    const std::string before = window->url();
    if (std::string(how) == "page") {
      ASSERT_TRUE(eval_json(*window, "location.assign('/slow'); 0"));
    } else {
      ASSERT_TRUE(window->navigate(target));
    }
    // Each round asks a server of its own, so the request logged in the first round cannot satisfy
    // the wait of the second.
    auto& asked = std::string(how) == "page" ? server : other;
    ASSERT_TRUE(run_until([&] { return !asked.requests_for("/slow").empty(); }, "the request for /slow"));
    EXPECT_EQ(window->url(), before) << how;
    asked.release("/slow");
    EXPECT_TRUE(committed(*window, target)) << how;
    EXPECT_EQ(window->committed_url(), target) << how;
  }
}

TEST_F(ShellWindow, EvalAnswersJsonOrTheError) {
  auto window = build({.label = "eval", .url = server.url("/plain")});
  ASSERT_TRUE(window);
  ASSERT_TRUE(committed(*window, server.url("/plain")));
  // The engine orders an object's keys in its JSON text as it likes; WebKit 2.52 changed the order.
  auto object = eval_json(*window, "({b: [true, null, 'x'], a: 1.5})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(nlohmann::json::parse(*object), nlohmann::json::parse(R"({"b":[true,null,"x"],"a":1.5})")) << *object;
  // JSON has no text for undefined, so the answer is null and not an error.
  EXPECT_EQ(eval_json(*window, "undefined"), "null");
  auto thrown = eval_json(*window, "throw new Error('boom')");
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
  // An object that contains itself cannot be written as JSON, so the script runs but its result
  // must come back as an error.
  auto cyclic = eval_json(*window, "var o = {}; o.self = o; o");
  EXPECT_FALSE(cyclic) << *cyclic;
}

TEST_F(ShellWindow, BackgroundColoursOfWindowAndWebView) {
  server.serve("/bare", "<!doctype html><html><body></body></html>");
  auto window = build({.label = "colours",
                       .url = server.url("/bare"),
                       .inner_size = Size{200, 150},
                       .window_background = Rgba{200, 10, 20, 255},
                       .webview_background = Rgba{30, 40, 50, 255}});
  ASSERT_TRUE(window);
  // Reads the background that GTK's style resolves for the window. The style context hands out an
  // allocated copy of the colour, which has to be freed here.
  auto window_colour = [&] {
    GdkRGBA* colour = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window->gtk_window()));
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour, nullptr);
    // Channels are fractions from 0 to 1, and adding 0.5 rounds to the nearest byte. A 10 that
    // comes back as 9.9999 would otherwise be cut to 9.
    Rgba out{static_cast<std::uint8_t>(colour->red * 255 + 0.5), static_cast<std::uint8_t>(colour->green * 255 + 0.5),
             static_cast<std::uint8_t>(colour->blue * 255 + 0.5), static_cast<std::uint8_t>(colour->alpha * 255 + 0.5)};
    gdk_rgba_free(colour);
    return out;
  };
  auto view_colour = [&] {
    GdkRGBA colour;
    webkit_web_view_get_background_color(window->web_view(), &colour);
    return Rgba{static_cast<std::uint8_t>(colour.red * 255 + 0.5), static_cast<std::uint8_t>(colour.green * 255 + 0.5),
                static_cast<std::uint8_t>(colour.blue * 255 + 0.5), static_cast<std::uint8_t>(colour.alpha * 255 + 0.5)};
  };
  EXPECT_EQ(window_colour(), (Rgba{200, 10, 20, 255}));
  EXPECT_EQ(view_colour(), (Rgba{30, 40, 50, 255}));

  // The page has no background of its own, so its pixels are the web view's colour.
  ASSERT_TRUE(committed(*window, server.url("/bare")));
  auto pixel = [&] { return gui_test::snapshot_pixel(window->web_view()); };
  auto first = pixel();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Rgba{30, 40, 50, 255}));

  ASSERT_TRUE(window->set_background(Rgba{1, 2, 3, 255}, Rgba{4, 5, 6, 255}));
  EXPECT_EQ(window_colour(), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(view_colour(), (Rgba{4, 5, 6, 255}));
  // Kept outside the wait so that a failure can report the last pixel seen. The two getters change
  // at once, but the page is repainted later, so its pixel is polled; an empty snapshot equals no
  // colour and the wait goes on.
  std::optional<Rgba> later;
  EXPECT_TRUE(run_until(
      [&] {
        later = pixel();
        return later == Rgba{4, 5, 6, 255};
      },
      "the page to be painted in the new colour",
      [&] { return later ? std::to_string(later->r) + "," + std::to_string(later->g) + "," + std::to_string(later->b) : "no snapshot"; }));
}

TEST_F(ShellWindow, WindowsAreFoundByLabel) {
  auto a = build({.label = "a", .url = server.url("/plain")});
  auto b = build({.label = "b", .url = server.url("/plain"), .visible = false});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(platform->window("a"), a);
  EXPECT_EQ(platform->window("b"), b);
  EXPECT_EQ(platform->window("c"), nullptr);
  EXPECT_EQ(platform->windows().size(), 2u);

  // Calls the platform directly because build() would record the expected refusal as a test
  // failure.
  auto again = platform->build_window({.label = "a", .url = server.url("/plain")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled `a` already exists");
  EXPECT_EQ(platform->windows().size(), 2u);

  ASSERT_TRUE(a->close());
  // The platform drops the window only once the main loop has handled the close. The shared
  // pointer a still keeps the object alive, which is what allows the call on a closed window
  // below.
  ASSERT_TRUE(run_until([&] { return platform->window("a") == nullptr; }, "window a to go"));
  EXPECT_EQ(platform->windows().size(), 1u);
  // What was closed answers errors, and its label is free again.
  EXPECT_EQ(error_of(a->show()), "the window is closed");
  EXPECT_TRUE(build({.label = "a", .url = server.url("/plain")}));
}

TEST_F(ShellWindow, CloseRequestCanBePrevented) {
  auto main = build({.label = "main", .url = server.url("/plain")});
  // A second window stays open so that closing main is not the closing of the last window, which
  // would add an ExitRequested to the log.
  auto other = build({.label = "other", .url = server.url("/plain")});
  ASSERT_TRUE(main && other);
  ASSERT_TRUE(run_until([&] { return mapped(*main); }, "the window to map"));
  prevent_close = true;
  ASSERT_TRUE(main->close());
  ASSERT_TRUE(run_until([&] { return !seen.empty(); }, "the close request"));
  EXPECT_EQ(seen, std::vector<RunEvent::Kind>{RunEvent::Kind::CloseRequested});
  // A prevented close must leave the very same window registered and visible, not a rebuilt one.
  EXPECT_EQ(platform->window("main"), main);
  EXPECT_EQ(main->is_visible(), true);

  prevent_close = false;
  ASSERT_TRUE(main->close());
  ASSERT_TRUE(run_until([&] { return platform->window("main") == nullptr; }, "the main window to close"));
  EXPECT_EQ(seen, (std::vector<RunEvent::Kind>{RunEvent::Kind::CloseRequested, RunEvent::Kind::CloseRequested}));

  // Closing the last window asks to exit, without a code.
  ASSERT_TRUE(other->close());
  // The four events are the prevented close of main, its second close, the close of other and then
  // the exit request.
  ASSERT_TRUE(run_until([&] { return seen.size() == 4; }, "the exit request"));
  EXPECT_EQ(seen.back(), RunEvent::Kind::ExitRequested);
}

TEST_F(ShellWindow, DefaultIconGoesToEveryWindow) {
  // A 32x32 image with four bytes a pixel is 4096 bytes. Byte i holds i * 7 modulo 256, so byte 37
  // is 259 - 256 = 3, and neighbouring rows start with 0 and 128, which makes a shift by one row
  // visible.
  std::vector<std::uint8_t> icon(32 * 32 * 4);
  for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<std::uint8_t>(i * 7);
  // 100 bytes in place of 4096 must be refused, and the later call must still work.
  EXPECT_FALSE(platform->set_default_icon(std::span(icon).first(100)));
  ASSERT_TRUE(platform->set_default_icon(icon));
  for (const char* label : {"one", "two"}) {
    auto window = build({.label = label, .url = server.url("/plain"), .visible = false});
    ASSERT_TRUE(window);
    GdkPixbuf* shown = gtk_window_get_icon(window->gtk_window());
    ASSERT_NE(shown, nullptr) << label;
    ASSERT_EQ(gdk_pixbuf_get_width(shown), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(shown), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    // A pixbuf may pad its rows, so the stride can exceed the 128 bytes of 32 pixels. Comparing
    // row by row leaves the padding out.
    const int stride = gdk_pixbuf_get_rowstride(shown);
    const guchar* pixels = gdk_pixbuf_read_pixels(shown);
    for (int row = 0; row < 32; ++row)
      ASSERT_EQ(std::vector<std::uint8_t>(pixels + row * stride, pixels + row * stride + 128),
                std::vector<std::uint8_t>(icon.begin() + row * 128, icon.begin() + (row + 1) * 128))
          << label << " row " << row;
  }
}

TEST_F(ShellWindow, OperationsOffTheUiThreadAreRefused) {
  auto window = build({.label = "threads", .url = server.url("/plain"), .visible = false});
  ASSERT_TRUE(window);
  std::string shown, built, label;
  // The UI thread is blocked in join() meanwhile, so a refusal has to come back at once: an
  // operation that waited for the main loop would hang here. The join also makes the three strings
  // ready to read below.
  std::thread([&] {
    shown = error_of(window->show());
    built = error_of(platform->build_window({.label = "x"}));
    label = window->label();
  }).join();
  EXPECT_EQ(shown, "window operations must run on the UI thread");
  EXPECT_EQ(built, "windows are built on the UI thread");
  EXPECT_EQ(label, "threads");
  // The refused show() must have had no effect on the window.
  EXPECT_EQ(window->is_visible(), false);
}

}  // namespace
}  // namespace quarn
