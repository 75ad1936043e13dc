#pragma once

// A property that failed ends the run at once, with the input kept by libFuzzer.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);    \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
