// A blocking part that ends by a fault: usage answers its own short text, review the fault's.

#include <gtest/gtest.h>

#include <stdexcept>

#include "local_runner/commands.hpp"
#include "command_world.hpp"

namespace quarn::local_runner {
namespace {

using base::Json;
using test::kWorkspace;
using test::show;

// Faults where the blocking part first asks the desktop for anything.
class FaultingPlatform : public test::FakePlatform {
 public:
  base::Result<std::filesystem::path> resource_dir() override { throw std::runtime_error("resource lookup blew up"); }
  base::Result<std::filesystem::path> local_data_dir() override { throw std::runtime_error("data lookup blew up"); }
};

TEST(UsageFault, AFaultingBlockingPartAnswersTheShortUsageText) {
  test::ScopedEnv base_url("QUARN_DESKTOP_URL", test::kBase);
  shell::App app(std::make_shared<FaultingPlatform>());
  auto main = std::make_shared<test::FakeWindow>("main", std::string(test::kBase) + "/desktop");
  EXPECT_EQ(show(local_runner_usage(app, main, kWorkspace, std::nullopt, Json::object())),
            "error Local usage is unavailable");
  // Review keeps the fault's own text.
  EXPECT_EQ(show(local_runner_review(app, main, kWorkspace, std::nullopt, Json::object())),
            "error resource lookup blew up");
}

}  // namespace
}  // namespace quarn::local_runner
