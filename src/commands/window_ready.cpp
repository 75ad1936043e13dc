#include "commands/window_ready.hpp"

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "commands/web_settings.hpp"

namespace quarn::commands {

namespace {

constexpr std::size_t kColourTextLength = 7;
// Far more than a colour and the white space a hand may leave around it; anything larger is not
// a colour file.
constexpr std::size_t kBackgroundFileLimit = 4096;

std::optional<std::string> read_colour_file(const std::filesystem::path& path) {
  return base::read_regular_file(path, kBackgroundFileLimit);
}

// Trimmed text, or none when it is not UTF-8 (then it is no colour text either).
std::optional<std::string_view> trimmed(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return base::trim_white_space(text);
}

}  // namespace

std::optional<shell::Rgba> parse_hex(std::string_view text) {
  auto rest = trimmed(text);
  if (!rest || rest->size() != kColourTextLength || rest->front() != '#') return std::nullopt;
  int channel[3];
  for (int i = 0; i < 3; ++i) {
    int high = base::hex_digit_value((*rest)[1 + 2 * i]);
    int low = base::hex_digit_value((*rest)[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    channel[i] = high * 16 + low;
  }
  return shell::Rgba{static_cast<std::uint8_t>(channel[0]), static_cast<std::uint8_t>(channel[1]),
                     static_cast<std::uint8_t>(channel[2]), 255};
}

std::optional<std::filesystem::path> background_path(const shell::App& app) {
  auto dir = app.platform().local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kBackgroundFileName;
}

std::optional<shell::Rgba> saved_background(shell::App app) {
  auto path = background_path(app);
  if (!path) return std::nullopt;
  auto text = read_colour_file(*path);
  if (!text) return std::nullopt;
  return parse_hex(*text);
}

void store_background(const std::filesystem::path& path, std::string_view text) {
  if (auto current = read_colour_file(path)) {
    if (auto content = trimmed(*current); content && *content == text) return;
  }
  // A reader sees the old colour or the new one, never a torn or empty file; a failed write only
  // costs the colour at the next start.
  (void)base::write_file_atomically(path, text, 0666);
}

void reveal(const shell::App& app) {
  if (!app.state<LaunchReveal>().pending.exchange(false)) return;
  auto main = app.window(std::string(kMainLabel));
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

void reveal_after(const shell::App& app, std::chrono::steady_clock::duration delay) {
  base::Runtime::global().run_after(delay, [app] { app.post_ui([app] { reveal(app); }); });
}

void on_main_page_load(const shell::App& app, shell::PageLoadEvent event) {
  if (event == shell::PageLoadEvent::Finished) reveal_after(app, kRevealAfterLoad);
}

base::Status desktop_window_ready(shell::App app, std::shared_ptr<shell::Window> window,
                                  std::optional<std::string> background) {
  if (background) {
    auto colour = parse_hex(*background);
    if (!colour) return base::fail(kInvalidBackground);
    // parse_hex accepted it, so it is UTF-8 and trims to the seven bytes.
    auto normalised = base::ascii_lowered(base::trim_white_space(*background));
    if (auto path = background_path(app)) store_background(*path, normalised);
    for (const auto& each : app.platform().windows()) {
      if (each) (void)each->set_background(*colour, *colour);
    }
  }
  if (window && window->label() == kMainLabel) reveal(app);
  return {};
}

}  // namespace quarn::commands
