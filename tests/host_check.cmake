# Runs a facetor built for another host, through the emulator that runs it
# here, beside a facetor built for this machine, and checks that the two
# behave alike: the same file, byte for byte, at every level; the same
# console text, in the host's own line ends; the same exit status, for runs
# that succeed and for each kind of failure.
#
#   cmake -DEMULATOR=wine -DFACETOR=facetor.exe -DREFERENCE=/native/facetor
#         -DWINDOWS=ON -DWORK=dir -P host_check.cmake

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
# stands for a directory of each run's own | the exit status it must end with.
set(cases)
foreach(level RANGE 1 7)
  list(APPEND cases "level ${level}|DIR/out.dxf,${level}|0")
endforeach()
list(APPEND cases
  "a rejected level|DIR/out.dxf,8|1"
  "an output in a missing directory|DIR/no/such/dir/out.dxf,1|1"
  "--help|--help|0")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 what)
  list(GET case 1 args)
  list(GET case 2 want)
  string(REPLACE "," ";" args "${args}")

  foreach(side native host)
    set(dir "${WORK}/${side}")
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}")
    string(REPLACE "DIR" "${dir}" side_args "${args}")
    if(side STREQUAL "native")
      set(command ${REFERENCE})
    else()
      set(command ${EMULATOR} ${FACETOR})
    endif()
    # The console goes to a file: execute_process would turn CR LF into LF
    # if it collected the text itself.
    execute_process(COMMAND ${command} ${side_args} OUTPUT_FILE "${WORK}/${side}.txt"
                    RESULT_VARIABLE ${side}_status)
  endforeach()
  file(READ "${WORK}/native.txt" console)
  if(WINDOWS)
    string(REPLACE "\n" "\r\n" console "${console}")
  endif()
  file(WRITE "${WORK}/native.txt" "${console}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/native.txt" "${WORK}/host.txt"
                  RESULT_VARIABLE console_differs)

  expect("${what}: exit status ${want}; here ${host_status}, natively ${native_status}"
         host_status STREQUAL want AND native_status STREQUAL want)
  expect("${what}: the console as natively, in the host's line ends" console_differs EQUAL 0)
  if(want EQUAL 0 AND NOT what STREQUAL "--help")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                            "${WORK}/native/out.dxf" "${WORK}/host/out.dxf"
                    RESULT_VARIABLE file_differs)
    expect("${what}: the file byte for byte as natively" file_differs EQUAL 0)
  else()
    expect("${what}: no file" NOT EXISTS "${WORK}/host/out.dxf")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

if(failed)
  message(FATAL_ERROR "facetor does not behave on this host as it does natively")
endif()
