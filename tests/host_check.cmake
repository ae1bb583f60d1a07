# Runs a facetor built for another host, through the emulator that runs it
# here, beside a facetor built for this machine, and checks that the two
# behave alike: the same file, byte for byte, at every level; the same
# console text, in the host's own line ends; the same exit status, for runs
# that succeed and for each kind of failure.
#
# On Windows, also that a replaced file keeps the attributes that say what it
# is, which ATTRIBUTES (file_attributes.exe) reads and sets.
#
#   cmake -DEMULATOR=wine -DFACETOR=facetor.exe -DREFERENCE=/native/facetor
#         -DWINDOWS=ON -DATTRIBUTES=file_attributes.exe -DWORK=dir -P host_check.cmake

cmake_minimum_required(VERSION 3.20)
set(failed FALSE)
macro(expect what)
  if(${ARGN})
    message(STATUS "ok: ${what}")
  else()
    message(STATUS "FAILED: ${what}")
    set(failed TRUE)
  endif()
endmacro()

# Every case, as: what it is | the arguments, separated by commas, where DIR
# stands for a directory of each run's own | the exit status it must end with
# | the file it must write, if any | a file already there under that name,
# for a run to replace, if any.
set(cases)
foreach(level RANGE 1 7)
  list(APPEND cases "level ${level}|DIR/out.dxf,${level}|0|out.dxf|")
endforeach()
list(APPEND cases
  "level 3 over an existing file|DIR/out.dxf,3|0|out.dxf|out.dxf"
  "a rejected level, an existing file kept|DIR/out.dxf,8|1|out.dxf|out.dxf"
  "a name outside any ANSI code page|DIR/三角 Δ.dxf,2|0|三角 Δ.dxf|"
  "a rejected level|DIR/out.dxf,8|1||"
  "an output in a missing directory|DIR/no/such/dir/out.dxf,1|1||"
  "--help|--help|0||")

# One run first whose output is not compared: an emulator's first start may
# say things of its own (Wine makes its prefix then, and says so).
execute_process(COMMAND ${EMULATOR} ${FACETOR} --version OUTPUT_QUIET ERROR_QUIET)

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 what)
  list(GET case 1 args)
  list(GET case 2 want)
  list(GET case 3 written)
  list(GET case 4 existing)
  string(REPLACE "," ";" args "${args}")

  # Both sides run in the same directory, one after the other, so that the
  # names they print are the same; each side's directory is then kept aside.
  foreach(side native host)
    set(dir "${WORK}/run")
    file(REMOVE_RECURSE "${dir}" "${WORK}/${side}")
    file(MAKE_DIRECTORY "${dir}")
    if(existing)
      file(WRITE "${dir}/${existing}" "the file before the run\n")
    endif()
    string(REPLACE "DIR" "${dir}" side_args "${args}")
    if(side STREQUAL "native")
      set(command ${REFERENCE})
    else()
      set(command ${EMULATOR} ${FACETOR})
    endif()
    # The console goes to files: execute_process would turn CR LF into LF
    # if it collected the text itself.
    execute_process(COMMAND ${command} ${side_args} OUTPUT_FILE "${WORK}/${side}.txt"
                    ERROR_FILE "${WORK}/${side}-err.txt" RESULT_VARIABLE ${side}_status)
    file(RENAME "${dir}" "${WORK}/${side}")
  endforeach()
  # The native texts in the host's line ends; file(READ) would drop the CR
  # of a CR LF, so the host's texts are left as they are.
  foreach(stream "" "-err")
    file(READ "${WORK}/native${stream}.txt" text)
    if(WINDOWS)
      string(REPLACE "\n" "\r\n" text "${text}")
    endif()
    file(WRITE "${WORK}/native${stream}.txt" "${text}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                            "${WORK}/native${stream}.txt" "${WORK}/host${stream}.txt"
                    RESULT_VARIABLE differs${stream})
  endforeach()

  expect("${what}: exit status ${want}; here ${host_status}, natively ${native_status}"
         host_status STREQUAL want AND native_status STREQUAL want)
  expect("${what}: the console as natively, in the host's line ends" differs EQUAL 0)
  expect("${what}: standard error as natively" differs-err EQUAL 0)
  if(written)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                            "${WORK}/native/${written}" "${WORK}/host/${written}"
                    RESULT_VARIABLE file_differs)
    expect("${what}: the file byte for byte as natively" file_differs EQUAL 0)
  endif()
  file(GLOB left RELATIVE "${WORK}/host" "${WORK}/host/*" "${WORK}/host/.*")
  list(REMOVE_ITEM left "${written}")
  expect("${what}: no other file (${left})" NOT left)
endforeach()

# A hidden file, a system file and one that is both: attributes a new file in
# its folder never has. Replaced, each keeps them, with its archive attribute
# set, as any write sets it, and nothing is left beside it.
if(WINDOWS)
  if(NOT ATTRIBUTES)
    message(FATAL_ERROR "No ATTRIBUTES: give file_attributes.exe, built with facetor.exe, to check "
                        "what a replaced file keeps.")
  endif()
  set(dir "${WORK}/attributes")
  execute_process(COMMAND ${REFERENCE} "${WORK}/level2.dxf" 2 OUTPUT_QUIET ERROR_QUIET)
  foreach(given 2 4 6)
    set(what "a file of attributes ${given}, replaced")
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${dir}/out.dxf" "the file before the run\n")
    execute_process(COMMAND ${EMULATOR} ${ATTRIBUTES} "${dir}/out.dxf" ${given})
    execute_process(COMMAND ${EMULATOR} ${ATTRIBUTES} "${dir}/out.dxf" OUTPUT_VARIABLE before
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${EMULATOR} ${FACETOR} "${dir}/out.dxf" 2 OUTPUT_QUIET ERROR_VARIABLE err
                    RESULT_VARIABLE status)
    execute_process(COMMAND ${EMULATOR} ${ATTRIBUTES} "${dir}/out.dxf" OUTPUT_VARIABLE after
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(had 0)
    if(before MATCHES "^[0-9a-f]+$")
      math(EXPR had "0x${before} & ${given}")
    endif()
    expect("${what}: it has them before the run (${before})" had EQUAL given)
    string(LENGTH "${err}" err_bytes)
    expect("${what}: exit status 0 (${status}), nothing on standard error (${err})"
           status STREQUAL "0" AND err_bytes EQUAL 0)
    set(got "none")
    set(want "the old ones and archive")
    if(after MATCHES "^[0-9a-f]+$" AND before MATCHES "^[0-9a-f]+$")
      math(EXPR got "0x${after}" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR want "0x${before} | 0x20" OUTPUT_FORMAT HEXADECIMAL)
    endif()
    expect("${what}: it keeps them, archive set: ${got}, want ${want}"
           got STREQUAL want)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/level2.dxf" "${dir}/out.dxf"
                    RESULT_VARIABLE file_differs)
    expect("${what}: the file byte for byte as natively" file_differs EQUAL 0)
    file(GLOB left RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
    list(REMOVE_ITEM left out.dxf)
    expect("${what}: no other file (${left})" NOT left)
  endforeach()
endif()
file(REMOVE_RECURSE "${WORK}")

if(failed)
  message(FATAL_ERROR "facetor does not behave on this host as it does natively")
endif()
