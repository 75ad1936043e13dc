# Writes INPUT's bytes into OUTPUT as a C++ array SYMBOL (and SYMBOL_size) in quarn::manifest::embedded.
# With EXPECT_SIZE set, any other size fails the build.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
if(EXPECT_SIZE AND NOT size EQUAL EXPECT_SIZE)
  message(FATAL_ERROR "${INPUT} holds ${size} bytes, expected ${EXPECT_SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <cstddef>

namespace quarn::manifest::embedded {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;
const unsigned char ${SYMBOL}[] = {
${bytes}
};
const std::size_t ${SYMBOL}_size = ${size};
}  // namespace quarn::manifest::embedded
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
