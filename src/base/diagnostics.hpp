#pragma once

// Lines on standard error. Their fixed part is the program's own; the rest comes from outside
// (a server's answer, a file, another program, the environment) and must not break the line,
// move the terminal or fill it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::base {

// The most bytes the outside part of a line takes once escaped, before its cut marker.
inline constexpr std::size_t kOutsideTextLimit = 4096;

// outside made fit for one line: control characters, line and paragraph separators and the
// bidirectional controls written as visible escapes (\n, \x1b, \u{2028}), each invalid UTF-8
// byte as \xNN, everything else unchanged; past kOutsideTextLimit it is cut and ends in
// "[... N more bytes]".
std::string one_line(std::string_view outside);

// Writes fixed as it is, then outside made one line, then a line feed, in one write to
// standard error.
void diagnostic(std::string_view fixed, std::string_view outside = {});

}  // namespace quarn::base
