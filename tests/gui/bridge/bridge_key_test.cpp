// Which documents hold a working key. The decision here admits every call, so only the key
// stands between a document and the router: documents of untrusted origins, another port of a
// trusted host included, must be refused before the decision runs.

#include <mutex>
#include <vector>

#include "bridge_fixture.hpp"
#include "origin/content_origin.hpp"
#include "permissions/check.hpp"

namespace quarn::bridge::testing {
namespace {

using base::Json;

class BridgeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_.set_decide([this](std::string_view key, std::string_view, std::string_view url)
                           -> base::Result<permissions::Admission> {
      std::lock_guard<std::mutex> hold(mutex_);
      decided_.push_back(std::string(url));
      return permissions::Admission{permissions::RouterTarget{std::string(key)}, {}, {}, nullptr};
    });
    bridge_.set_router([](shell::Invocation& call) {
      call.responder.ok(call.window->url());
      return true;
    });
    bridge_.set_trusted_origins({trusted_.origin(), std::string(origin::kContentOrigin)});
    content_pages()["/index.html"] = "<!doctype html><p>local</p>";
    for (auto* server : {&trusted_, &other_port_}) server->serve("/page", "<!doctype html><p>page</p>");
  }

  std::vector<std::string> decided() {
    std::lock_guard<std::mutex> hold(mutex_);
    return decided_;
  }

  gui_test::HttpServer trusted_;
  gui_test::HttpServer other_port_;  // the same host on another port: another origin
  Bridge bridge_;
  std::mutex mutex_;
  std::vector<std::string> decided_;
};

TEST_F(BridgeKeyTest, OnlyDocumentsOfTrustedOriginsReachTheDecision) {
  auto main = attached_window(bridge_, "main");
  const std::string local = std::string(origin::kContentOrigin) + "/index.html";
  struct Case {
    std::string url;
    bool keyed;
  };
  // Back to a trusted page after each untrusted one: the view's key still works there.
  const std::vector<Case> cases = {
      {trusted_.url("/page"), true},
      {other_port_.url("/page"), false},
      {local, true},
      {other_origin(trusted_) + "/page", false},
      {trusted_.url("/page"), true},
      {"data:text/html,<p>data</p>", false},
      {"about:blank", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(main->load(c.url));
    const Json answer = c.keyed ? Json{{"ok", c.url}}
                                : Json{{"error", "Command desktop_update_status not allowed by ACL"}, {"type", "string"}};
    // The page APIs look the same in every document.
    EXPECT_EQ(main->run("return Object.keys(window.desktopBridge);"),
              Json({"core", "deepLink", "notification", "opener", "updater", "windowState"}))
        << c.url;
    EXPECT_EQ(main->run(invoke_js("desktop_update_status", "{}")), answer) << c.url;
    EXPECT_EQ(main->run(invoke_js("desktop_update_status", "new Uint8Array([1, 2])")), answer) << c.url;
    if (c.keyed) expected.insert(expected.end(), 2, c.url);
  }
  EXPECT_EQ(decided(), expected);
}

TEST_F(BridgeKeyTest, WithoutTrustedOriginsNoDocumentHoldsTheKey) {
  bridge_.set_trusted_origins({});
  auto main = attached_window(bridge_, "main");
  ASSERT_TRUE(main->load(trusted_.url("/page")));
  EXPECT_EQ(main->run(invoke_js("desktop_update_status", "{}")),
            Json({{"error", "Command desktop_update_status not allowed by ACL"}, {"type", "string"}}));
  EXPECT_TRUE(decided().empty());
}

}  // namespace
}  // namespace quarn::bridge::testing
