// Deep-link handling without a window system: a link, or the facility's JSON list of links, is
// routed against a pending sign-in. The verifier is taken at most once, and only by a sign-in
// link, whose code reaches the session URL unchanged next to that verifier.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "commands/auth.hpp"
#include "commands/auth_state.hpp"
#include "fakes.hpp"
#include "fuzz_check.hpp"
#include "origin/base_url.hpp"

using namespace quarn;

namespace {

const std::string kVerifier(64, 'f');

struct World {
  std::shared_ptr<test::FakePlatform> platform = std::make_shared<test::FakePlatform>();
  shell::App app{platform};
  std::shared_ptr<test::FakeWindow> main;
  World() {
    app.manage(std::make_shared<commands::AuthState>());
    main = platform->add("main");
  }
};

std::optional<std::string> first_code(const base::Url& link) {
  for (auto& [key, value] : link.query_pairs()) {
    if (key == "code") return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  world.main->navigated.clear();
  *world.app.state<commands::AuthState>().pending_verifier.lock() = kVerifier;

  std::optional<base::Url> single;
  if (text.starts_with('[')) {
    commands::on_deep_link_urls(world.app, std::string(text));
  } else {
    auto url = base::Url::parse(text);
    if (!url) return 0;
    single = std::move(*url);
    commands::handle_deep_link(world.app, *single);
  }
  world.platform->pump();  // the navigation and the show are the UI thread's

  const auto& navigated = world.main->navigated;
  const bool taken = !world.app.state<commands::AuthState>().pending_verifier.lock()->has_value();
  FUZZ_CHECK(navigated.size() <= 1);
  FUZZ_CHECK(taken == (navigated.size() == 1));
  if (navigated.empty()) return 0;

  auto session = base::Url::parse(navigated[0]);
  FUZZ_CHECK(session.has_value());
  FUZZ_CHECK(session->origin().ascii_serialization() ==
             base::Url::parse(origin::base_url())->origin().ascii_serialization());
  auto pairs = session->query_pairs();
  FUZZ_CHECK(pairs.size() == 2);
  FUZZ_CHECK(pairs[0].first == "code" && pairs[1].first == "verifier");
  FUZZ_CHECK(pairs[1].second == kVerifier);
  if (single) {
    FUZZ_CHECK(single->scheme() == "quarn-staging" && single->hostname() == "auth");
    FUZZ_CHECK(first_code(*single) == pairs[0].second);
  }
  return 0;
}
