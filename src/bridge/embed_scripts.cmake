# Writes page scripts into a C++ file as string constants (cmake -P):
#   -DOUTPUT=<file.cpp> -DNAMESPACE=<namespace> -DSCRIPTS=<symbol>=<file>|... [-DHANDLER=<name>]
# Each <symbol> becomes `extern const std::string_view <symbol>` in <namespace>. With HANDLER set,
# the file also defines kBridgeHandler, and "@BRIDGE_HANDLER@" in a script becomes that name:
# the page's scripts and the native side then take the handler's name from one place.
foreach(required OUTPUT NAMESPACE SCRIPTS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_scripts: ${required} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
set(delimiter "quarnjs")

set(body "")
set(sources "")
foreach(pair ${SCRIPTS})
  string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$" matched "${pair}")
  if(NOT matched)
    message(FATAL_ERROR "embed_scripts: not <symbol>=<file>: ${pair}")
  endif()
  set(symbol "${CMAKE_MATCH_1}")
  set(file "${CMAKE_MATCH_2}")
  file(READ "${file}" text)
  if(DEFINED HANDLER)
    string(REPLACE "@BRIDGE_HANDLER@" "${HANDLER}" text "${text}")
  endif()
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_scripts: ${file} holds the literal's delimiter")
  endif()
  string(APPEND body "extern const std::string_view ${symbol};\nconst std::string_view ${symbol} = R\"${delimiter}(${text})${delimiter}\";\n\n")
  string(APPEND sources " ${file}")
endforeach()
if(DEFINED HANDLER)
  string(APPEND body "extern const std::string_view kBridgeHandler;\nconst std::string_view kBridgeHandler = \"${HANDLER}\";\n")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from${sources}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

${body}}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
