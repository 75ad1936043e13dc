/*
 * Runs the env-files and project-branches commands against a fake runner and checks what reaches
 * its stdin and arguments, which connection directory it runs in and which texts come back. A test
 * connects a directory first, calls a command through the fixture, then reads the runs logged in
 * that directory. The fixture fixes the app, the main window and the workspace, so calls differ in
 * environment, repository and file.
 */
#include <gtest/gtest.h>

#include "local_runner/commands.hpp"
#include "command_world.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::kWorkspace;
using test::show;

constexpr char kNotConnected[] = "This project is not connected on this computer";

class EnvFiles : public test::CommandWorld {
 protected:
  base::Result<Json> env_files(const std::string& environment, std::optional<std::string> repository,
                               std::optional<std::string> file) {
    return local_runner_env_files(app_, main_, kWorkspace, environment, std::move(repository), std::move(file));
  }
  base::Result<Json> branches(const std::string& environment) {
    return local_runner_project_branches(app_, main_, kWorkspace, environment);
  }
  // The connection lists a single project, and its environmentId is what the commands look a
  // directory up by. The name becomes the directory's entry under the root.
  fs::path connect_project(const std::string& name, const std::string& environment) {
    return connect(name, Json{{"projects", Json::array({{{"environmentId", environment}}})}});
  }
};

// Presence decides, not content: two empty strings still send "read", while one half alone is
// dropped from the request and "detect" goes out.
TEST_F(EnvFiles, ReadsOneFileOnlyWhenBothHalvesOfItsNameAreGiven) {
  fs::path dir = connect_project(kWorkspace, "env-1");
  struct Case {
    std::optional<std::string> repository;
    std::optional<std::string> file;
    // The exact bytes expected on the runner's stdin, keys in sorted order.
    std::string written;
  } cases[] = {
      {"repo-9", ".env.local", R"({"action":"read","environmentId":"env-1","file":".env.local","repositoryId":"repo-9"})"},
      {"", "", R"({"action":"read","environmentId":"env-1","file":"","repositoryId":""})"},
      {"repo-9", std::nullopt, R"({"action":"detect","environmentId":"env-1"})"},
      {std::nullopt, ".env", R"({"action":"detect","environmentId":"env-1"})"},
      {std::nullopt, std::nullopt, R"({"action":"detect","environmentId":"env-1"})"},
  };
  for (const auto& c : cases) {
    auto answer = env_files("env-1", c.repository, c.file);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"received", Json::parse(c.written)}, {"subcommand", "env-files"}}));
    // The log grows with every case, so the latest run is the one this case made.
    EXPECT_EQ(stdin_of(runs(dir, "env-files").back()), c.written);
  }
  auto listed = branches("env-1");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (Json{{"received", {{"environmentId", "env-1"}}}, {"subcommand", "project-branches"}}));
  auto run = runs(dir, "project-branches").back();
  EXPECT_EQ(stdin_of(run), R"({"environmentId":"env-1"})");
  // The environment travels on stdin; the command line carries just the subcommand and the data
  // directory.
  EXPECT_EQ(args_of(run), (std::vector<std::string>{"project-branches", "--data-dir", dir.string()}));
}

TEST_F(EnvFiles, RunsInTheDirectoryHoldingTheEnvironmentAndCreatesNone) {
  // Two connections of the workspace: only the second holds env-2.
  connect_project("0a1b2c3d-0000-4000-8000-000000000001", "env-1");
  fs::path holder = connect_project("0a1b2c3d-0000-4000-8000-000000000002", "env-2");
  ASSERT_TRUE(env_files("env-2", std::nullopt, std::nullopt));
  ASSERT_TRUE(branches("env-2"));
  // The run is logged under the second connection, so the lookup went by environmentId and did not
  // settle for the first directory.
  EXPECT_EQ(runs(holder, "env-files").size(), 1u);
  EXPECT_EQ(runs(holder, "project-branches").size(), 1u);

  const auto before = root_entries();
  EXPECT_EQ(show(env_files("env-3", std::nullopt, std::nullopt)), (std::string("error ") + kNotConnected));
  EXPECT_EQ(show(branches("env-3")), (std::string("error ") + kNotConnected));
  // A workspace with no connection at all is refused too: nothing is made for it.
  EXPECT_EQ(show(local_runner_project_branches(app_, main_, "0a1b2c3d-0000-4000-8000-0000000000ff", "env-1")),
            (std::string("error ") + kNotConnected));
  EXPECT_EQ(root_entries(), before);
}

TEST_F(EnvFiles, RunnerAndBuildTextsPassUnchanged) {
  fs::path dir = connect_project(kWorkspace, "env-1");
  // The space before and the newline after the message are there to be trimmed: the answers below
  // have neither.
  steer(dir, Json{{"*", {{"exitCode", 1}, {"stderr", " no such repository\n"}}}});
  EXPECT_EQ(show(env_files("env-1", "r", "f")), "error no such repository");
  EXPECT_EQ(show(branches("env-1")), "error no such repository");

  // Without the runner in the build, even a project that is not connected gets the build's text.
  fs::remove(runtime() / "node");
  // env-9 is in no connection, yet the answer is not kNotConnected: the runner's presence is
  // tested before the lookup.
  EXPECT_EQ(show(env_files("env-9", std::nullopt, std::nullopt)),
            "error The local runner is not included in this desktop build");
  EXPECT_EQ(show(branches("env-9")), "error The local runner is not included in this desktop build");
}

}  // namespace
}  // namespace quarn::local_runner
