#pragma once

#include <string>
#include <string_view>

#include "base/identity.hpp"
#include "base/result.hpp"
#include "shell/single_instance.hpp"

namespace quarn::shell {

// A program is an executable and a library of ours. The executable links GTK, GIO and the base
// library only: it does the single-instance hand-over, and a first instance (or one that runs
// alone) opens the library, which links the web engine and libcurl, and calls its entry. A
// second launch so never loads what only a first instance needs.

// The folder of the program libraries, relative to the executable's: lib/quarn-staging beside the
// folder of the executable, so /usr/lib/quarn-staging for /usr/bin and build/lib/quarn-staging
// for build/src and build/demo.
inline constexpr std::string_view kProgramLibraryDir = "../lib/" QUARN_MAIN_BINARY_NAME;

// The library's one entry: it takes the facility over, runs the application and ends the process.
inline constexpr const char* kProgramEntry = "quarn_program_run";
using ProgramEntry = void (*)(SingleInstance* instance);

inline constexpr std::string_view kBuildFailed = "error while building the Quarn desktop app";
inline constexpr std::string_view kNoDisplay = "cannot open the display";
inline constexpr int kFatalExit = 101;

// Opens the program library file_name from kProgramLibraryDir and finds its entry.
base::Result<ProgramEntry> open_program_library(std::string_view file_name);

}  // namespace quarn::shell
