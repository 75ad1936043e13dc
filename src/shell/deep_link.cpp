/*
 * Registers URL schemes for the program with the desktop and passes opened links on to a handler.
 * On the way out, register_scheme relies on a packaged desktop entry that already serves the
 * schemes or writes a user entry with its icons, then makes it the default through xdg-mime. On
 * the way in, links come from the launch arguments or from handle_cli_arguments, are filtered by
 * the configured schemes and go through deliver. Links that arrive before a handler is set are
 * kept until on_open_url. Calls to the handler are run one at a time, in order of arrival, by
 * take_turn.
 */
#include "shell/deep_link.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <glib.h>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/glib_holders.hpp"
#include "base/home.hpp"
#include "base/process.hpp"
#include "base/run_child.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace quarn::shell {
namespace {

constexpr const char* kNotUtf8 = " is not valid UTF-8 and cannot stand in a desktop entry";
constexpr const char* kControl = " holds a control character and cannot stand in a desktop entry";
constexpr const char* kBadScheme = "not a URL scheme: ";
constexpr const char* kNoDataHome = "cannot find the applications folder: neither XDG_DATA_HOME nor HOME is usable";
constexpr const char* kNoArguments = "cannot read the program's arguments: ";
constexpr const char* kWriteFailed = "cannot write the desktop entry ";
constexpr const char* kIconFailed = "cannot write the desktop entry's icon ";
constexpr const char* kRemoveFailed = "cannot remove the desktop entry ";
constexpr const char* kDatabaseFailed = "deep-link: update-desktop-database failed: ";
constexpr const char* kMimeFailed = "xdg-mime default failed: ";
// Shared by the MimeType line, the check of packaged entries and the xdg-mime call, which must all
// spell the type alike for a link to find its entry.
constexpr const char* kMimePrefix = "x-scheme-handler/";
constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kDefaultDataDirs = "/usr/local/share/:/usr/share/";

// Escapes of a key-file string value; a leading space would otherwise be dropped by readers.
std::string keyfile_escape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A space further in is kept as it is: " a b" becomes "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// Tab, line feed and carriage return have key-file escapes; other control characters have none.
base::Status check_entry_text(std::string_view what, std::string_view text) {
  // Checked before the text is written, as keyfile_escape passes bytes through without looking at
  // their encoding.
  if (!base::is_valid_utf8(text)) return base::fail(std::string(what) + kNotUtf8);
  // The unsigned type matters: with a signed char the bytes of a multi-byte character would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return base::fail(std::string(what) + kControl);
  }
  return {};
}

// An empty path stands for failure, which entry_path turns into an error.
std::filesystem::path default_applications_dir() {
  auto data_home = base::xdg_home(base::XdgHome::data);
  if (!data_home) return {};
  return *data_home / "applications";
}

// Read at each call, as the desktop programs the facility runs read it.
std::vector<std::filesystem::path> system_data_dirs() {
  const char* value = std::getenv("XDG_DATA_DIRS");
  // A variable that is set but empty counts as unset.
  std::string dirs = value != nullptr && *value != '\0' ? value : kDefaultDataDirs;
  std::vector<std::filesystem::path> out;
  // For "/a::/b" the pieces are "/a", an empty one and "/b". The last search finds no colon, so
  // end becomes the size 6 and start 7, which ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::filesystem::path dir = dirs.substr(start, end - start);
    // Drops empty pieces as well as relative ones, neither being an absolute path.
    if (dir.is_absolute()) out.push_back(std::move(dir));
    start = end + 1;
  }
  return out;
}

// Whether the entry's Exec starts executable: its program by path, or found on PATH.
bool starts(GKeyFile* entry, const std::filesystem::path& executable) {
  base::GChars exec(g_key_file_get_string(entry, kEntryGroup, "Exec", nullptr));
  gchar** parsed = nullptr;
  // Parsing fails on an Exec without words, so after a success argv has at least the program at
  // index 0.
  if (!exec || !g_shell_parse_argv(exec.get(), nullptr, &parsed, nullptr)) return false;
  base::GOwned<gchar*, g_strfreev> argv(parsed);
  std::string program = argv.get()[0];
  if (program.find('/') == std::string::npos) {
    base::GChars found(g_find_program_in_path(program.c_str()));
    if (!found) return false;
    program = found.get();
  }
  std::error_code ec;
  // Compares the files themselves and not the spelling of the paths, so a symbolic link to the
  // executable matches. With an error code passed in, a missing file gives false and does not
  // throw.
  return std::filesystem::equivalent(program, executable, ec);
}

// True when the entry names every scheme; one that covers just some of them does not count.
// Without a MimeType key the list is null and the answer is false.
bool lists_schemes(GKeyFile* entry, const std::vector<std::string>& schemes) {
  base::GOwned<gchar*, g_strfreev> types(g_key_file_get_string_list(entry, kEntryGroup, "MimeType", nullptr, nullptr));
  return types && std::all_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
           return g_strv_contains(types.get(), (kMimePrefix + scheme).c_str());
         });
}

// The user's icon, where the icon theme looks for it by name: one PNG per size.
base::Status install_icons(const std::string& name, const std::vector<DesktopIcon>& icons) {
  auto data_home = base::xdg_home(base::XdgHome::data);
  if (!data_home) return base::fail(kNoDataHome);
  // Stops at the first failure, leaving the sizes already written in place. A size of 128 goes to
  // icons/hicolor/128x128/apps under the data folder.
  for (const auto& icon : icons) {
    const std::string size = std::to_string(icon.size);
    auto path = *data_home / "icons/hicolor" / (size + "x" + size) / "apps" / (name + ".png");
    std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    if (auto written = base::write_file_atomically(path, bytes, 0644, base::Umask::ignored); !written)
      return base::fail(kIconFailed + written.error());
  }
  return {};
}

// Desktop entries are read by other programs: the usual 0644 whatever the umask.
base::Status write_desktop_entry(const std::filesystem::path& path, const std::string& text) {
  auto written = base::write_file_atomically(path, text, 0644, base::Umask::ignored);
  if (!written) return base::fail(kWriteFailed + written.error());
  return {};
}

// Runs argv to its end with the head of its standard error kept; fails with the status and what
// it said.
base::Status run_program(std::vector<std::string> argv) {
  base::RunOptions run;
  run.spawn.argv = std::move(argv);
  auto ran = base::run_or_describe(std::move(run), 4096, [](const base::ExitStatus& status, std::string_view said) {
    std::string line(said);
    // Line breaks become spaces so that the message stays on one line. The bytes come from another
    // program and may be cut off at the limit, hence the lossy decoding after it.
    std::replace(line.begin(), line.end(), '\n', ' ');
    return status.to_string() + (line.empty() ? "" : " (" + base::decode_utf8_lossy(line) + ")");
  });
  if (!ran) return base::fail(std::move(ran.error()));
  return {};
}

// Builds the text handed to the handler: a JSON array of URL strings, an array even for a single
// link.
std::string payload_of(const std::vector<base::Url>& urls) {
  base::Json array = base::Json::array();
  for (const auto& url : urls) array.push_back(url.href());
  return base::to_json_text(array);
}

}  // namespace

// Reads desktop.schemes from the settings. A missing level or one of the wrong type gives an empty
// list, not an error, and entries that are not strings are skipped. The spelling of a scheme is
// not checked here.
std::vector<std::string> desktop_schemes(const std::optional<base::Json>& settings) {
  std::vector<std::string> out;
  if (!settings || !settings->is_object()) return out;
  auto desktop = settings->find("desktop");
  if (desktop == settings->end() || !desktop->is_object()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& scheme : *schemes) {
    if (scheme.is_string()) out.push_back(scheme.get<std::string>());
  }
  return out;
}

// Applies two layers of escaping, which a reader undoes in reverse. For /opt/a$b the quoting gives
// "/opt/a\$b", and the key-file layer doubles the backslash to give "/opt/a\\$b".
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      // A single percent sign would start a field code such as %u.
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return keyfile_escape(quoted);
}

// Checks all the text before composing the entry, so a caller gets either a complete entry or an
// error. The schemes are joined without escaping, which is why each must first pass as a URL
// scheme.
base::Result<std::string> desktop_entry_text(std::string_view product_name, std::string_view executable,
                                             const std::vector<std::string>& schemes, std::string_view icon) {
  if (auto ok = check_entry_text("the product name", product_name); !ok) return base::fail(ok.error());
  if (auto ok = check_entry_text("the executable path " + base::decode_utf8_lossy(executable), executable); !ok)
    return base::fail(ok.error());
  if (auto ok = check_entry_text("the icon name", icon); !ok) return base::fail(ok.error());
  std::string mime_types;
  for (const auto& scheme : schemes) {
    if (!base::is_url_scheme(scheme)) return base::fail(kBadScheme + base::decode_utf8_lossy(scheme));
    // Each item ends with a semicolon, the last one included, as key-file lists are written.
    mime_types += kMimePrefix + scheme + ";";
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + keyfile_escape(product_name) + "\n";
  // The field code stands outside the quotes, where the desktop replaces it with the one URL being
  // opened. handle_cli_arguments relies on this when it looks at the first argument after the
  // program.
  text += "Exec=" + quote_exec_argument(executable) + " %u\n";
  if (!icon.empty()) text += "Icon=" + keyfile_escape(icon) + "\n";
  text += "Terminal=false\n";
  text += "MimeType=" + mime_types + "\n";
  return text;
}

// Finds a system-wide entry that already starts this executable for all the schemes, so that
// register_scheme need not write one for the user.
std::optional<std::filesystem::path> packaged_entry(std::string_view entry_name, const std::filesystem::path& executable,
                                                    const std::vector<std::string>& schemes) {
  for (const auto& dir : system_data_dirs()) {
    auto path = dir / "applications" / (std::string(entry_name) + ".desktop");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // The first one found is the one the desktop shows; it serves or none does.
    base::GOwned<GKeyFile, g_key_file_free> entry(g_key_file_new());
    // The file has to load before the other tests can read it. A missing Hidden key reads as
    // false, so such an entry counts as visible.
    bool serves = g_key_file_load_from_file(entry.get(), path.c_str(), G_KEY_FILE_NONE, nullptr) &&
                  !g_key_file_get_boolean(entry.get(), kEntryGroup, "Hidden", nullptr) &&
                  starts(entry.get(), executable) && lists_schemes(entry.get(), schemes);
    return serves ? std::optional(path) : std::nullopt;
  }
  return std::nullopt;
}

// Skips the program name at index 0 and ignores arguments that do not parse or have another
// scheme. The order of the arguments is kept, and so are duplicates.
std::vector<base::Url> scheme_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<base::Url> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = base::Url::parse(args[i]);
    if (url && std::find(schemes.begin(), schemes.end(), url->scheme()) != schemes.end()) out.push_back(*url);
  }
  return out;
}

base::Result<std::vector<std::string>> process_arguments() {
  auto args = base::own_arguments();
  if (!args) return base::fail(std::string(kNoArguments) + args.error());
  return args;
}

DeepLink::DeepLink(DeepLinkConfig config, std::vector<std::string> args)
    : config_(std::move(config)), args_(std::move(args)) {
  // Uses the members, since the parameters have been moved from. Launch links go to current_ but
  // not to kept_, so on_open_url does not replay them; they are read through current or
  // launch_urls.
  auto launch = scheme_urls(*args_, config_.schemes);
  if (!launch.empty()) current_ = std::move(launch);
}

DeepLink::DeepLink(DeepLinkConfig config) : config_(std::move(config)), args_(process_arguments()) {
  // Construction succeeds even when the arguments cannot be read; the error stays in args_ and
  // launch_urls reports it.
  if (!args_) return;
  auto launch = scheme_urls(*args_, config_.schemes);
  if (!launch.empty()) current_ = std::move(launch);
}

base::Result<std::filesystem::path> DeepLink::entry_path() const {
  std::filesystem::path dir = config_.applications_dir ? *config_.applications_dir : default_applications_dir();
  if (dir.empty()) return base::fail(kNoDataHome);
  return dir / (config_.entry_name + ".desktop");
}

// Makes this program the default for one more scheme. The entry covers all schemes registered so
// far, because each write replaces the whole file.
base::Status DeepLink::register_scheme(const std::string& scheme) {
  if (!base::is_url_scheme(scheme)) return base::fail(kBadScheme + base::decode_utf8_lossy(scheme));
  auto path = entry_path();
  if (!path) return base::fail(path.error());
  std::filesystem::path executable;
  if (config_.executable) {
    executable = *config_.executable;
  } else if (auto own = base::own_executable()) {
    executable = std::move(*own);
  } else {
    return base::fail(std::move(own.error()));
  }

  // Held to the end, including the programs run below, so that two registrations cannot each write
  // an entry that lacks the other's scheme.
  std::lock_guard<std::mutex> hold(registered_mutex_);
  // Works on a copy, so a failure before the assignment further down leaves registered_ as it was.
  std::vector<std::string> schemes = registered_;
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) schemes.push_back(scheme);
  bool entry_changed = true;
  if (packaged_entry(config_.entry_name, executable, schemes)) {
    // The user's entry of the same name would stand in front of the package's, and its icon.
    std::error_code ec;
    // Returns false without an error when there was no user entry, and the database refresh is
    // then skipped.
    entry_changed = std::filesystem::remove(*path, ec);
    if (ec) return base::fail(kRemoveFailed + path->string() + ": " + base::os_error_text(ec.value()));
  } else {
    std::string icon = config_.icons.empty() ? std::string() : config_.entry_name;
    // The text is composed before anything is written, so an invalid name or path leaves the disk
    // untouched. The icons follow, and the entry that names them comes last.
    auto text = desktop_entry_text(config_.product_name, executable.string(), schemes, icon);
    if (!text) return base::fail(text.error());
    if (auto installed = install_icons(config_.entry_name, config_.icons); !installed) return installed;
    if (auto written = write_desktop_entry(*path, *text); !written) return written;
  }
  // Recorded before xdg-mime runs: should that fail, the scheme is already in the entry and later
  // writes must keep it.
  registered_ = std::move(schemes);

  // The cache only speeds up lookups; the default below is what routes the links.
  if (entry_changed) {
    if (auto refreshed = run_program({"update-desktop-database", path->parent_path().string()}); !refreshed)
      base::diagnostic(kDatabaseFailed, refreshed.error());
  }
  // Runs even when the entry did not change, since the default is set separately for each scheme.
  if (auto set = run_program({"xdg-mime", "default", path->filename().string(), kMimePrefix + scheme}); !set)
    return base::fail(kMimeFailed + set.error());
  return {};
}

// Works from the original arguments at each call, so links delivered later do not alter the
// result, unlike current.
base::Result<std::vector<base::Url>> DeepLink::launch_urls() const {
  if (!args_) return base::fail(args_.error());
  return scheme_urls(*args_, config_.schemes);
}

// Runs hand_over in strict arrival order. The caller passes in its lock on mutex_, so the number
// is drawn in the same critical section that changed the handler or the links. The handler runs
// without that lock and may call current, but a nested deliver on the same thread would wait for a
// turn that cannot come until the handler returns.
void DeepLink::take_turn(std::unique_lock<std::mutex> hold, const std::function<void()>& hand_over) {
  const std::uint64_t turn = next_turn_++;
  // Waiting releases the mutex, so others can queue up meanwhile. Turn 4 goes ahead once serving_
  // reaches 4.
  turn_ended_.wait(hold, [&] { return serving_ == turn; });
  hold.unlock();
  // A handler that throws must not hold up every later link.
  struct TurnEnd {
    DeepLink& self;
    ~TurnEnd() {
      {
        std::lock_guard<std::mutex> relock(self.mutex_);
        ++self.serving_;
      }
      // Wakes all waiters, because each waits for its own number and a single wake-up could reach
      // the wrong one.
      self.turn_ended_.notify_all();
    }
  } end{*this};
  hand_over();
}

// Installs the handler and replays the kept links, one call per earlier delivery. The handler is
// set, the kept links taken and the turn drawn under one lock, so a link arriving meanwhile is
// neither lost nor handed over ahead of the older ones.
void DeepLink::on_open_url(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::unique_lock<std::mutex> hold(mutex_);
  handler_ = shared;
  std::vector<std::vector<base::Url>> kept;
  kept.swap(kept_);
  take_turn(std::move(hold), [&] {
    for (const auto& urls : kept) (*shared)(payload_of(urls));
  });
}

// Looks at the first argument after the program alone, whereas scheme_urls scans them all.
// Anything but a link of a configured scheme is ignored without an error.
void DeepLink::handle_cli_arguments(const std::vector<std::string>& args) {
  if (args.size() < 2) return;
  auto url = base::Url::parse(args[1]);
  if (!url || std::find(config_.schemes.begin(), config_.schemes.end(), url->scheme()) == config_.schemes.end())
    return;
  deliver({*url});
}

std::optional<std::vector<base::Url>> DeepLink::current() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return current_;
}

// Records the links as the current ones whether or not a handler is set, then keeps them or hands
// them over.
void DeepLink::deliver(std::vector<base::Url> urls) {
  std::unique_lock<std::mutex> hold(mutex_);
  current_ = urls;
  if (!handler_) {
    kept_.push_back(std::move(urls));
    return;
  }
  // Its own reference keeps this handler alive while the call waits for its turn, even if
  // on_open_url replaces it in the meantime.
  std::shared_ptr<Handler> handler = handler_;
  take_turn(std::move(hold), [&] { (*handler)(payload_of(urls)); });
}

}  // namespace quarn::shell
