// The loader behind a program's stand-ins for the functions of the libraries it loads late
// (written at build time by cmake/late_library_stubs.cmake): each stand-in jumps through its
// slot, which this fills.
#include <dlfcn.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "shell/late_libraries.hpp"

extern "C" {
extern const char* const quarn_late_libraries[];
extern const char* const quarn_late_symbols[];
extern void* quarn_late_slots[];

// Where every slot leads until the libraries are loaded.
[[noreturn]] void quarn_late_unloaded() {
  quarn::base::fatal_error("a function of a library loaded late was called before load_late_libraries()");
}
}

namespace quarn::shell {

base::Status load_late_libraries() {
  static bool loaded = false;
  if (loaded) return {};
  std::vector<void*> handles;
  for (auto name = quarn_late_libraries; *name != nullptr; ++name) {
    // Lazy binding and the global scope, as if the program had been linked with them.
    void* handle = dlopen(*name, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) return base::fail(std::string("cannot load a library: ") + dlerror());
    handles.push_back(handle);
  }
  for (std::size_t i = 0; quarn_late_symbols[i] != nullptr; ++i) {
    void* function = nullptr;
    for (std::size_t h = 0; h < handles.size() && function == nullptr; ++h) {
      function = dlsym(handles[h], quarn_late_symbols[i]);
    }
    if (function == nullptr) return base::fail(std::string("no library loaded late has ") + quarn_late_symbols[i]);
    quarn_late_slots[i] = function;
  }
  loaded = true;
  return {};
}

}  // namespace quarn::shell
