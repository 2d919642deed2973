# Builds the installed encoder library: one archive holding one object, in
# which every name but those that quob.h declares is local. A static
# archive of ordinary objects would export every internal table and
# function (window, ht, pow43, ...), and a caller's own definitions of such
# names would collide with them at link time or, worse, replace them.
#
# Run in script mode (cmake -P) with
#   LINKER, OBJCOPY, NM, AR  the tools of the tool chain
#   HEADER                   the public header (encoder/quob.h)
#   WHOLE                    archives linked in whole, separated by '|'
#   PULL                     archives whose members are taken as far as
#                            WHOLE needs them, separated by '|' (may be empty)
#   OUTPUT                   the archive to write
#
# Steps: a relocatable link of all members into one object; the public
# names read off the header and matched with the object's defined names
# (a variable by its own name, a function of the global namespace by the
# prefix _Z<length><name> of its mangled name); objcopy turns every other
# name local and drops the section groups, so that no group of ours is
# merged with a caller's copy of the same inline function; then the
# archive.

cmake_minimum_required(VERSION 3.18)

foreach(var LINKER OBJCOPY NM AR HEADER WHOLE OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "quob_library.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" whole "${WHOLE}")
string(REPLACE "|" ";" pull "${PULL}")
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
get_filename_component(out_name "${OUTPUT}" NAME_WE)
set(merged "${out_dir}/${out_name}.merged.o")
set(public "${out_dir}/${out_name}.o")
set(keep "${out_dir}/${out_name}.public-symbols")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd} failed (${rc}):\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(pull_args "")
if(pull)
  set(pull_args --start-group ${pull} --end-group)
endif()
run(${LINKER} -r -o ${merged} --whole-archive ${whole} --no-whole-archive ${pull_args})

# The names quob.h declares at file scope: functions (an identifier followed
# by an opening parenthesis, the first on a declaration line) and extern
# variables. Declarations start in the first column; members, comments,
# types and constants do not count.
file(STRINGS "${HEADER}" lines)
set(names "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[A-Za-z_]")
    continue()
  endif()
  if(line MATCHES "^(typedef|struct|enum|union|class|constexpr|static|inline|template|namespace|using)[^A-Za-z0-9_]")
    continue()
  endif()
  if(line MATCHES "^extern[^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *(\\[[^]]*\\])? *;")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_]*) *\\(")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)

run(${NM} --defined-only --extern-only --format=posix ${merged})
string(REPLACE "\n" ";" symbols "${run_output}")
set(kept "")
set(found "")
foreach(entry IN LISTS symbols)
  if(NOT entry MATCHES "^([^ ]+) ")
    continue()
  endif()
  set(sym "${CMAKE_MATCH_1}")
  foreach(name IN LISTS names)
    string(LENGTH "${name}" len)
    if(sym STREQUAL name OR sym MATCHES "^_Z${len}${name}")
      list(APPEND kept "${sym}")
      list(APPEND found "${name}")
      break()
    endif()
  endforeach()
endforeach()
foreach(name IN LISTS names)
  if(NOT name IN_LIST found)
    message(WARNING "quob.h declares ${name}, which the library does not define")
  endif()
endforeach()
list(REMOVE_DUPLICATES kept)
list(JOIN kept "\n" text)
file(WRITE "${keep}" "${text}\n")

run(${OBJCOPY} --keep-global-symbols=${keep} --remove-section=.group ${merged} ${public})
file(REMOVE "${OUTPUT}" "${merged}")
run(${AR} rcs ${OUTPUT} ${public})
