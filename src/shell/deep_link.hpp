#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"

namespace quarn::shell {

// One size of the program's icon: a PNG file of size by size pixels.
struct DesktopIcon {
  int size = 0;
  std::span<const std::uint8_t> png;
};

// What the desktop entry says and which schemes the facility answers for.
struct DeepLinkConfig {
  std::string product_name;          // the entry's Name, e.g. "Quarn Staging"
  std::string entry_name;            // the entry's file name without ".desktop", e.g. "quarn-staging"
  std::vector<std::string> schemes;  // the schemes listed for the desktop, in order
  // Where the entry is written; default $XDG_DATA_HOME/applications, else ~/.local/share/applications.
  std::optional<std::filesystem::path> applications_dir;
  // The program the entry starts; default the running executable (/proc/self/exe).
  std::optional<std::filesystem::path> executable;
  // The icon the entry it writes names (Icon=<entry_name>), installed for the user in
  // $XDG_DATA_HOME/icons/hicolor/<size>x<size>/apps/<entry_name>.png; none: no Icon key.
  std::vector<DesktopIcon> icons;
};

// The schemes of the facility's settings entry {"desktop": {"schemes": [...]}}, in order;
// empty when the entry is absent or has no such list. Elements that are not texts are skipped.
std::vector<std::string> desktop_schemes(const std::optional<base::Json>& settings);

// One argument of an Exec key: always quoted, with '"', '`', '$' and '\' escaped and '%'
// doubled as the Desktop Entry rules say, then escaped as a key-file string value.
std::string quote_exec_argument(std::string_view argument);

// The text of the desktop entry that hands a link of any of schemes to executable, with
// Icon=icon unless icon is empty. Fails when a text cannot stand in an entry (not UTF-8, control
// characters).
base::Result<std::string> desktop_entry_text(std::string_view product_name, std::string_view executable,
                                             const std::vector<std::string>& schemes, std::string_view icon = {});

// The entry a package installed for the desktop: the first <dir>/applications/<entry_name>.desktop
// of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), when it starts executable and lists
// x-scheme-handler/<scheme> for every one of schemes; none otherwise.
std::optional<std::filesystem::path> packaged_entry(std::string_view entry_name, const std::filesystem::path& executable,
                                                    const std::vector<std::string>& schemes);

// The arguments after the program name (args[0]) that parse as absolute URLs of one of schemes,
// in order.
std::vector<base::Url> scheme_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The arguments of this process, program name first, as raw bytes (/proc/self/cmdline).
base::Result<std::vector<std::string>> process_arguments();

// The deep-link facility: registers the schemes with the desktop, yields the links this process
// was started with, and delivers later links (a second launch) to one handler. Thread-safe: a
// second launch arrives on the single-instance facility's bus thread.
class DeepLink {
 public:
  // Gets a JSON array of URL texts, on the thread that delivers the links.
  using Handler = std::function<void(const std::string& payload)>;

  // args: this process's arguments, program name first.
  DeepLink(DeepLinkConfig config, std::vector<std::string> args);
  // Reads the arguments from process_arguments(); a failure shows in launch_urls().
  explicit DeepLink(DeepLinkConfig config);

  const std::vector<std::string>& schemes() const { return config_.schemes; }
  // The entry's path: <applications dir>/<entry_name>.desktop.
  base::Result<std::filesystem::path> entry_path() const;

  // Makes the desktop hand links of scheme to this program, with every scheme registered so far.
  // When a package's entry already does (packaged_entry), that entry is registered and the user's
  // entry of the same name, which would hide it and its icon, is removed. Otherwise the user's
  // entry is written (atomically) with the icon installed beside. Then runs
  // `update-desktop-database <dir>` where the user's entry changed and
  // `xdg-mime default <entry>.desktop x-scheme-handler/<scheme>`, and waits for both. Fails when
  // the entry or the icon cannot be written or removed or xdg-mime fails; a failed
  // update-desktop-database (a cache only) is one line on standard error. Call at every start.
  base::Status register_scheme(const std::string& scheme);

  // The links this process was started with (its arguments that are URLs of a configured scheme).
  base::Result<std::vector<base::Url>> launch_urls() const;

  // Sets the handler of later links. Links that arrived before it are handed to it now, on the
  // calling thread, in arrival order; none is lost. Links go to the handler one at a time, in
  // arrival order: one that arrives meanwhile waits its turn. A handler must not hand links
  // to this facility itself.
  void on_open_url(Handler handler);

  // A second launch's arguments, program name first: when the argument after the program name
  // is a URL of a configured scheme it becomes the current link and goes to the handler, on the
  // calling thread, after every link that arrived before it (or is kept until there is a
  // handler) before this returns. Anything else is ignored.
  void handle_cli_arguments(const std::vector<std::string>& args);

  // The last link received: from a second launch, else the launch links; none when there is none.
  std::optional<std::vector<base::Url>> current() const;

 private:
  void deliver(std::vector<base::Url> urls);
  // Takes the next turn: waits (mutex_ held through hold) until every earlier turn has ended,
  // releases the lock, runs hand_over and ends the turn however hand_over returns.
  void take_turn(std::unique_lock<std::mutex> hold, const std::function<void()>& hand_over);

  DeepLinkConfig config_;
  base::Result<std::vector<std::string>> args_;
  std::mutex registered_mutex_;
  std::vector<std::string> registered_;  // schemes in the entry so far
  // Guards handler_, kept_, current_ and the turns; never held while the handler runs, so a
  // handler may wait on the UI thread while the UI thread registers it.
  mutable std::mutex mutex_;
  std::shared_ptr<Handler> handler_;
  std::vector<std::vector<base::Url>> kept_;
  std::optional<std::vector<base::Url>> current_;
  // Handing links over takes turns in arrival order: the replay of the kept links is one turn,
  // each later link another.
  std::condition_variable turn_ended_;
  std::uint64_t next_turn_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace quarn::shell
