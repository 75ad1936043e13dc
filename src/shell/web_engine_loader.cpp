// The loader behind the programs' stand-ins for the web engine's functions (written at build
// time by cmake/web_engine_stubs.cmake): each stand-in jumps through its slot, which this fills.
#include <dlfcn.h>

#include <cstddef>
#include <string>

#include "base/fatal.hpp"
#include "shell/web_engine.hpp"

extern "C" {
extern const char* const quarn_web_engine_libraries[];
extern const char* const quarn_web_engine_symbols[];
extern const std::size_t quarn_web_engine_count;
extern void* quarn_web_engine_slots[];

// Where every slot leads until the libraries are loaded.
[[noreturn]] void quarn_web_engine_unloaded() {
  quarn::base::fatal_error("a web engine function was called before load_web_engine()");
}
}

namespace quarn::shell {

namespace {

constexpr std::size_t kMostLibraries = 8;

}  // namespace

base::Status load_web_engine() {
  static bool loaded = false;
  if (loaded) return {};
  void* handles[kMostLibraries] = {};
  std::size_t opened = 0;
  for (auto name = quarn_web_engine_libraries; *name != nullptr && opened < kMostLibraries; ++name) {
    // Lazy binding and the global scope, as if the program had been linked with them.
    void* handle = dlopen(*name, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) return base::fail(std::string("cannot load the web engine: ") + dlerror());
    handles[opened++] = handle;
  }
  for (std::size_t i = 0; i < quarn_web_engine_count; ++i) {
    void* function = nullptr;
    for (std::size_t h = 0; h < opened && function == nullptr; ++h) function = dlsym(handles[h], quarn_web_engine_symbols[i]);
    if (function == nullptr) {
      return base::fail(std::string("the web engine has no ") + quarn_web_engine_symbols[i]);
    }
    quarn_web_engine_slots[i] = function;
  }
  loaded = true;
  return {};
}

}  // namespace quarn::shell
