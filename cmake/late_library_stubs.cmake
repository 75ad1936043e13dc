# Writes a program's stand-ins for the functions of the libraries it loads late (cmake -P):
#   -DNM=<nm> -DOBJDUMP=<objdump> -DPROCESSOR=<x86_64|aarch64> -DOUTPUT=<file.cpp>
#   -DARCHIVES=<the program's archives or objects> -DLIBRARIES=<shared libraries>, each joined with "|"
#   [-DLOADED=<file>]: also lists there, one per line, the path by SONAME of each library loaded
#
# Every function of LIBRARIES that ARCHIVES call gets a hidden stand-in of the same name that
# jumps through a slot; load_late_libraries() opens the libraries that are called and fills the
# slots. Until then a slot leads to quarn_late_unloaded(), which ends the process with a message.

foreach(required NM OBJDUMP PROCESSOR OUTPUT ARCHIVES LIBRARIES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "late_library_stubs: ${required} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "late_library_stubs: ${ARGN} failed: ${errors}")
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

# Per library: its SONAME, what of it is wanted, and which of that is a variable.
set(used "")
set(sonames "")
set(loaded "")
foreach(library ${LIBRARIES})
  run_tool(text ${OBJDUMP} -p ${library})
  if(NOT text MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "late_library_stubs: ${library} names no SONAME")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  run_tool(text ${NM} -D --defined-only -P ${library})
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(functions "")
  set(variables "")
  foreach(line ${lines})
    if(NOT line MATCHES "^([^ @]+)(@[^ ]*)? ([A-Za-z]) ")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_3 MATCHES "^[TWi]$")
      list(APPEND functions "${name}")
    else()
      list(APPEND variables "${name}")
    endif()
  endforeach()
  set(calls "")
  foreach(name ${wanted})
    list(FIND functions "${name}" at)
    if(at GREATER -1)
      list(APPEND calls "${name}")
      continue()
    endif()
    list(FIND variables "${name}" at)
    if(at GREATER -1)
      # A jump cannot stand in for a variable.
      message(FATAL_ERROR "late_library_stubs: the program uses ${name}, a variable of ${soname}")
    endif()
  endforeach()
  # A library the program does not call is not loaded.
  if(calls)
    list(REMOVE_ITEM wanted ${calls})
    list(APPEND used ${calls})
    list(APPEND sonames "${soname}")
    get_filename_component(directory "${library}" DIRECTORY)
    list(APPEND loaded "${directory}/${soname}")
  endif()
endforeach()
list(SORT used)
list(LENGTH used count)
if(count EQUAL 0)
  message(FATAL_ERROR "late_library_stubs: the archives call nothing of ${LIBRARIES}")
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
  string(APPEND slot_list "    reinterpret_cast<void*>(&quarn_late_unloaded),\n")
  if(PROCESSOR STREQUAL "x86_64")
    set(body "  jmp *quarn_late_slots+${offset}(%rip)\n")
  elseif(PROCESSOR STREQUAL "aarch64")
    set(body "  adrp x16, quarn_late_slots+${offset}\n  ldr x16, [x16, #:lo12:quarn_late_slots+${offset}]\n  br x16\n")
  else()
    message(FATAL_ERROR "late_library_stubs: no stand-ins for ${PROCESSOR}")
  endif()
  string(APPEND stubs ".globl ${name}\n.hidden ${name}\n.type ${name}, %function\n.p2align 4\n${name}:\n${body}.size ${name}, .-${name}\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Written by cmake/late_library_stubs.cmake at build time.\n\
extern \"C\" {\n\
[[noreturn]] void quarn_late_unloaded();\n\
extern const char* const quarn_late_libraries[] __attribute__((visibility(\"hidden\"))) = {\n\
${library_list}    nullptr,\n};\n\
extern const char* const quarn_late_symbols[] __attribute__((visibility(\"hidden\"))) = {\n\
${symbol_list}    nullptr,\n};\n\
void* quarn_late_slots[] __attribute__((visibility(\"hidden\"))) = {\n\
${slot_list}};\n\
}\n\n\
asm(R\"(.pushsection .text\n\
${stubs}.popsection\n\
)\");\n")

# Each file is replaced only when it changes, so that the program relinks only then.
function(write_if_changed path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()
if(DEFINED LOADED)
  list(JOIN loaded "\n" lines)
  write_if_changed("${LOADED}" "${lines}\n")
endif()
write_if_changed("${OUTPUT}" "${content}")
