/*
 * Turns a library's file name into a callable entry, stopping with an error at the first step that
 * fails.
 */
#include "shell/program_library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

#include "base/files.hpp"

namespace quarn::shell {
namespace {

constexpr std::string_view kCannotOpen = "cannot open the program library: ";
constexpr std::string_view kNoEntry = "the program library has no entry: ";

}  // namespace

base::Result<ProgramEntry> open_program_library(std::string_view file_name) {
  auto executable = base::own_executable();
  if (!executable) return base::fail(std::move(executable.error()));
  // The path holds slashes, so dlopen takes it as it is and does not search the library
  // directories.
  auto path = executable->parent_path() / kProgramLibraryDir / file_name;
  // Never closed: the process ends in its entry.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return base::fail(std::string(kCannotOpen) + dlerror());
  void* entry = dlsym(handle, kProgramEntry);
  if (entry == nullptr) return base::fail(std::string(kNoEntry) + path.string());
  // dlsym gives no type, so nothing checks the library's function against ProgramEntry: change
  // both together.
  return reinterpret_cast<ProgramEntry>(entry);
}

}  // namespace quarn::shell
