// `local_runner_choose_project`: the project of a connection set up through the runner's
// `configure`, either as a scratch project or from source folders. Folders come only from the
// folder picker or from the connection's own record, and travel between calls as a selection
// kept here under a token, never as paths from the page.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/dirs.hpp"
#include "local_runner/frame.hpp"
#include "local_runner/state.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadName = "Enter a project name of up to 100 characters";
constexpr std::string_view kChooseAgain = "Choose your project folders again";
constexpr std::string_view kFoldersUnavailable = "Project folders are unavailable";
constexpr std::string_view kFolderUnavailable = "Project folder is unavailable";
constexpr std::string_view kTooManyFolders = "Choose up to 20 source folders";
constexpr std::string_view kNoFolders = "Choose at least one source folder";
constexpr std::string_view kPickerTitle = "Source folders";
// Ours: a path the runner could only be given mangled, naming another folder or none.
constexpr std::string_view kFolderNotUtf8 = "A chosen folder's path is not valid UTF-8; choose another folder";
constexpr std::size_t kMaxNameScalars = 100;
constexpr std::size_t kMaxFolders = 20;

using Folders = std::vector<std::string>;

bool is_set(const std::optional<bool>& flag) { return flag.value_or(false); }

// Measured untrimmed, in scalar values; blank once trimmed is no name either.
base::Status check_project_name(const std::string& name) {
  if (base::trim_white_space(name).empty() || base::count_scalars(name) > kMaxNameScalars) {
    return base::fail(kBadName);
  }
  return {};
}

const base::Json* member(const base::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The folders a call has gathered, and the name to answer with.
struct Gathered {
  Folders folders;
  base::Json name = nullptr;  // the loaded project's, or null
};

// The folders of a project already set up in the connection's record.
base::Result<Gathered> load_project(const shell::App& app, const WorkspaceId& workspace,
                                  const std::optional<std::string>& environment) {
  auto dir = project_directory(app, workspace, environment);
  if (!dir) return base::fail(std::move(dir.error()));
  auto bytes = base::read_record_file(*dir / kConnectionRecord);
  if (!bytes) return base::fail(std::move(bytes.error()));
  auto record = base::parse_json(*bytes);
  if (!record) return base::fail(std::move(record.error()));

  const base::Json* projects = member(*record, "projects");
  if (projects == nullptr || !projects->is_array()) return base::fail(kProjectNotConnected);
  auto matches = [&](const base::Json& project) {
    const base::Json* id = member(project, "environmentId");
    bool has_id = id != nullptr && id->is_string();
    if (!environment) return !has_id;
    return has_id && id->get_ref<const std::string&>() == *environment;
  };
  auto project = std::find_if(projects->begin(), projects->end(), matches);
  if (project == projects->end()) return base::fail(kProjectNotConnected);

  Gathered loaded;
  if (const base::Json* name = member(*project, "name"); name != nullptr && name->is_string()) loaded.name = *name;
  const base::Json* repositories = member(*project, "repositories");
  if (repositories == nullptr || !repositories->is_array()) return base::fail(kFoldersUnavailable);
  for (const base::Json& repository : *repositories) {
    const base::Json* path = member(repository, "path");
    if (path == nullptr || !path->is_string()) return base::fail(kFolderUnavailable);
    loaded.folders.push_back(path->get<std::string>());
  }
  return loaded;
}

// The folders of the workspace's stored selection, narrowed by indexes when given. The entry
// stays: a token may be used any number of times.
base::Result<Folders> stored_folders(LocalRunnerState& state, const std::string& workspace, const std::string& token,
                                     const std::optional<std::vector<std::uint64_t>>& indexes) {
  auto selections = state.selections.lock();
  if (selections.poisoned()) return base::fail(kSelectionUnavailable);
  auto entry = selections->find(workspace);
  if (entry == selections->end() || entry->second.first != token) return base::fail(kChooseAgain);
  const Folders& stored = entry->second.second;
  if (!indexes) return stored;
  Folders picked;
  for (std::uint64_t index : *indexes) {
    if (index >= stored.size()) return base::fail(kChooseAgain);
    picked.push_back(stored[index]);
  }
  return picked;
}

// Adds the picked folders that are not yet among them, in the picker's order.
base::Status add_picked(Folders& folders, const std::vector<fs::path>& picked) {
  for (const fs::path& path : picked) {
    if (!base::is_valid_utf8(path.native())) return base::fail(kFolderNotUtf8);
    if (std::find(folders.begin(), folders.end(), path.native()) == folders.end()) folders.push_back(path.native());
  }
  return {};
}

base::Result<base::Json> store_selection(LocalRunnerState& state, const std::string& workspace, Folders folders,
                                         base::Json name) {
  auto token = base::random_token();
  if (!token) return base::fail(std::move(token.error()));
  auto selections = state.selections.lock();
  if (selections.poisoned()) return base::fail(kSelectionUnavailable);
  (*selections)[workspace] = FolderSelection{*token, folders};
  return base::Json{{"folders", std::move(folders)}, {"name", std::move(name)}, {"selection", std::move(*token)}};
}

// One `configure` run under the setup lock, on the blocking pool; it answers the call.
void configure(base::Runtime& runtime, const shell::App& app, LocalRunnerState& state, const WorkspaceId& workspace,
               const std::optional<std::string>& environment, base::Json input, Done done) {
  start_blocking_part(
      runtime,
      [app, setup_lock = state.setup_lock, workspace, environment, input = std::move(input)]() -> base::Result<base::Json> {
        auto setup = setup_lock->lock();
        if (setup.poisoned()) return base::fail(kSetupUnavailable);
        auto runtime_dir = runtime_directory(app);
        if (!runtime_dir) return base::fail(std::move(runtime_dir.error()));
        auto dir = project_directory(app, workspace, environment);
        if (!dir) return base::fail(std::move(dir.error()));
        return run_cli(*runtime_dir, *dir, "configure", input);
      },
      std::move(done), std::nullopt, base::Runtime::Lane::Serial);
}

// The steps once the folders are known: their bound, then the store or the configure.
void finish(base::Runtime& runtime, const shell::App& app, LocalRunnerState& state, const WorkspaceId& workspace,
            const ChooseProject& choice, Gathered gathered, const Done& done) {
  const bool stores = is_set(choice.select_only) || is_set(choice.load_only);
  if (gathered.folders.size() > kMaxFolders) return done(base::fail(kTooManyFolders));
  if (stores) return done(store_selection(state, workspace.text(), std::move(gathered.folders), std::move(gathered.name)));
  if (gathered.folders.empty()) return done(base::fail(kNoFolders));

  base::Json input{{"folders", std::move(gathered.folders)}, {"type", "project"}};
  if (choice.environment_id) input["environmentId"] = *choice.environment_id;
  if (choice.name) input["name"] = std::string(base::trim_white_space(*choice.name));
  configure(runtime, app, state, workspace, choice.environment_id, std::move(input), done);
}

}  // namespace

void local_runner_choose_project(shell::App app, WindowRef window, LocalRunnerState& state, std::string workspace_id,
                                 ChooseProject choice, Done done, base::Runtime& runtime) {
  auto workspace = authorize(*window, workspace_id);
  if (!workspace) return done(base::fail(std::move(workspace.error())));
  if (choice.name) {
    if (auto named = check_project_name(*choice.name); !named) return done(base::fail(std::move(named.error())));
  }
  if (is_set(choice.scratch)) {
    return configure(runtime, app, state, *workspace, choice.environment_id, base::Json{{"type", "scratch"}},
                     std::move(done));
  }

  const bool load_only = is_set(choice.load_only);
  Gathered gathered;
  if (load_only) {
    auto loaded = load_project(app, *workspace, choice.environment_id);
    if (!loaded) return done(base::fail(std::move(loaded.error())));
    gathered = std::move(*loaded);
  } else if (choice.selection) {
    auto stored = stored_folders(state, workspace->text(), *choice.selection, choice.folder_indexes);
    if (!stored) return done(base::fail(std::move(stored.error())));
    gathered.folders = std::move(*stored);
  }
  if (!is_set(choice.select_only) || load_only) {
    return finish(runtime, app, state, *workspace, choice, std::move(gathered), done);
  }

  auto picker = app.platform().folder_picker();
  if (!picker) return done(base::fail(std::string(shell::kNoFolderPicker)));
  // The picker answers on the UI thread; the rest of the body is a worker's job. This call
  // returns now, with no lock held, and the worker goes back to its pool.
  auto go_on = [&runtime, app, state = &state, workspace = std::move(*workspace), choice = std::move(choice),
                gathered = std::move(gathered),
                done = std::move(done)](base::Result<shell::ChosenFolders> chosen) mutable {
    runtime.spawn([&runtime, app = std::move(app), state, workspace = std::move(workspace), choice = std::move(choice),
                   gathered = std::move(gathered), done = std::move(done), chosen = std::move(chosen)]() mutable {
      if (!chosen) return done(base::fail(std::move(chosen.error())));
      if (!*chosen) return done(base::Json(nullptr));
      if (auto added = add_picked(gathered.folders, **chosen); !added) return done(base::fail(std::move(added.error())));
      finish(runtime, app, *state, workspace, choice, std::move(gathered), done);
    });
  };
  // A picker that lets go of its answer without giving one could not be shown.
  picker->pick_folders(std::string(kPickerTitle), AnswerOnce<shell::ChosenFolders>::shared(
                                                      std::move(go_on), std::string(shell::kNoFolderPicker)));
}

}  // namespace quarn::local_runner
