# Writes the program's stand-ins for the web engine's functions (cmake -P):
#   -DNM=<nm> -DOBJDUMP=<objdump> -DPROCESSOR=<x86_64|aarch64> -DOUTPUT=<file.cpp>
#   -DARCHIVES=<the program's archives> -DLIBRARIES=<the engine's shared libraries>, each joined with "|"
#   [-DLOADED=<file>]: also lists there, one per line, the path by SONAME of each library loaded
#
# Every function of LIBRARIES that ARCHIVES call gets a hidden stand-in of the same name that
# jumps through a slot; load_web_engine() opens the libraries and fills the slots. Until then a
# slot leads to quarn_web_engine_unloaded(), which ends the process with a message.

foreach(required NM OBJDUMP PROCESSOR OUTPUT ARCHIVES LIBRARIES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "web_engine_stubs: ${required} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web_engine_stubs: ${ARGN} failed: ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# What the archives leave undefined, in POSIX form: "name U" (archive member headers end in ":").
set(wanted "")
foreach(archive ${ARCHIVES})
  run_tool(text ${NM} -u -P ${archive})
  string(REGEX MATCHALL "[^\n]+ U" lines "${text}")
  foreach(line ${lines})
    string(REGEX REPLACE " U$" "" name "${line}")
    list(APPEND wanted "${name}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES wanted)

set(sonames "")
set(loaded "")
set(functions "")
set(data "")
foreach(library ${LIBRARIES})
  run_tool(text ${OBJDUMP} -p ${library})
  if(NOT text MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "web_engine_stubs: ${library} names no SONAME")
  endif()
  list(APPEND sonames "${CMAKE_MATCH_1}")
  get_filename_component(directory "${library}" DIRECTORY)
  list(APPEND loaded "${directory}/${CMAKE_MATCH_1}")
  run_tool(text ${NM} -D --defined-only -P ${library})
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  foreach(line ${lines})
    if(NOT line MATCHES "^([^ @]+)(@[^ ]*)? ([A-Za-z]) ")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_3 MATCHES "^[TWi]$")
      list(APPEND functions "${name}")
    else()
      list(APPEND data "${name}")
    endif()
  endforeach()
endforeach()

set(used "")
foreach(name ${wanted})
  list(FIND functions "${name}" at)
  if(at GREATER -1)
    list(APPEND used "${name}")
    continue()
  endif()
  list(FIND data "${name}" at)
  if(at GREATER -1)
    # A jump cannot stand in for a variable.
    message(FATAL_ERROR "web_engine_stubs: the program uses ${name}, a variable of the web engine")
  endif()
endforeach()
list(SORT used)
list(LENGTH used count)
if(count EQUAL 0)
  message(FATAL_ERROR "web_engine_stubs: the archives call nothing of ${LIBRARIES}")
endif()

set(library_list "")
foreach(soname ${sonames})
  string(APPEND library_list "    \"${soname}\",\n")
endforeach()
set(symbol_list "")
set(slot_list "")
set(stubs "")
set(index 0)
foreach(name ${used})
  math(EXPR offset "${index} * 8")
  string(APPEND symbol_list "    \"${name}\",\n")
  string(APPEND slot_list "    reinterpret_cast<void*>(&quarn_web_engine_unloaded),\n")
  if(PROCESSOR STREQUAL "x86_64")
    set(body "  jmp *quarn_web_engine_slots+${offset}(%rip)\n")
  elseif(PROCESSOR STREQUAL "aarch64")
    set(body "  adrp x16, quarn_web_engine_slots+${offset}\n  ldr x16, [x16, #:lo12:quarn_web_engine_slots+${offset}]\n  br x16\n")
  else()
    message(FATAL_ERROR "web_engine_stubs: no stand-ins for ${PROCESSOR}")
  endif()
  string(APPEND stubs ".globl ${name}\n.hidden ${name}\n.type ${name}, %function\n.p2align 4\n${name}:\n${body}.size ${name}, .-${name}\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Written by cmake/web_engine_stubs.cmake at build time.\n\
#include <cstddef>\n\n\
extern \"C\" {\n\
[[noreturn]] void quarn_web_engine_unloaded();\n\
extern const char* const quarn_web_engine_libraries[] __attribute__((visibility(\"hidden\"))) = {\n\
${library_list}    nullptr,\n};\n\
extern const char* const quarn_web_engine_symbols[] __attribute__((visibility(\"hidden\"))) = {\n\
${symbol_list}    nullptr,\n};\n\
extern const std::size_t quarn_web_engine_count __attribute__((visibility(\"hidden\"))) = ${count};\n\
void* quarn_web_engine_slots[] __attribute__((visibility(\"hidden\"))) = {\n\
${slot_list}};\n\
}\n\n\
asm(R\"(.pushsection .text\n\
${stubs}.popsection\n\
)\");\n")
if(DEFINED LOADED)
  list(JOIN loaded "\n" lines)
  file(WRITE "${LOADED}.new" "${lines}\n")
  file(COPY_FILE "${LOADED}.new" "${LOADED}" ONLY_IF_DIFFERENT)
  file(REMOVE "${LOADED}.new")
endif()

# Replaced only when it changes, so that the programs relink only then.
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
