# Runs a facetor built for another host, through the emulator that runs it
# here, beside a facetor built for this machine, and checks that the two
# behave alike: the same file, byte for byte, at every level; the same
# console text, in the host's own line ends; the same exit status, for runs
# that succeed and for each kind of failure.
#
# On Windows, also that a replaced file keeps the attributes that say what it
# is, which ATTRIBUTES (file_attributes.exe) reads and sets; that a device is
# written in place and a link followed to the file it leads to, as natively;
# and that facetor.exe needs nothing but Windows, as OBJDUMP and NM read it.
#
#   cmake -DEMULATOR=wine -DFACETOR=facetor.exe -DREFERENCE=/native/facetor
#         -DWINDOWS=ON -DATTRIBUTES=file_attributes.exe -DOBJDUMP=objdump -DNM=nm
#         -DWORK=dir -P host_check.cmake

cmake_minimum_required(VERSION 3.20)
# Some runs are made from a directory of their own.
get_filename_component(FACETOR "${FACETOR}" ABSOLUTE)
set(failed FALSE)
macro(expect what)
  if(${ARGN})
    message(STATUS "ok: ${what}")
  else()
    message(STATUS "FAILED: ${what}")
    set(failed TRUE)
  endif()
endmacro()

# The run of each side has left its console in WORK/native.txt and
# WORK/host.txt, its standard error in WORK/native-err.txt and
# WORK/host-err.txt, and its exit status in native_status and host_status:
# both must have ended with want, with the same texts.
macro(same_status_and_console what want)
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
         host_status STREQUAL "${want}" AND native_status STREQUAL "${want}")
  expect("${what}: the console as natively, in the host's line ends" differs EQUAL 0)
  expect("${what}: standard error as natively" differs-err EQUAL 0)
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
  "--help|--help|0||"
  # Every form, sized and grown: the same float arithmetic and the same
  # little-endian numbers on every host; level 7 for glTF's 32-bit indices.
  "an STL, sized and grown|--size=120,--overlap=1,DIR/out.stl,4|0|out.stl|"
  "an OBJ, sized and grown|--size=120,--overlap=1,DIR/out.OBJ,3|0|out.OBJ|"
  "a glTF binary, sized and grown|--size=120,--overlap=1,DIR/out.glb,7|0|out.glb|"
  "a glTF binary of 16-bit indices|DIR/out.glb,3|0|out.glb|"
  "a 3MF, sized and grown|--size=120.5,--overlap=0.4,DIR/out.3mf,4|0|out.3mf|"
  "a DXF, sized|--size=1000,--format=dxf,DIR/out.stl,3|0|out.stl|"
  "a refused size, an existing file kept|--size=0,DIR/out.stl,1|1|out.stl|out.stl")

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
  same_status_and_console("${what}" ${want})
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
  # Each as: the attributes | how the run names the file: by its own name,
  # or through a link to it beside it, which stays.
  foreach(case "2|name" "4|name" "6|name" "6|link")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 given)
    list(GET case 1 named)
    set(what "a file of attributes ${given}, replaced")
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}")
    if(named STREQUAL "link")
      set(what "${what} through a link to it")
      file(WRITE "${dir}/target.dxf" "the file before the run\n")
      file(CREATE_LINK target.dxf "${dir}/out.dxf" SYMBOLIC)
    else()
      file(WRITE "${dir}/out.dxf" "the file before the run\n")
    endif()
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
    if(named STREQUAL "link")
      list(REMOVE_ITEM left target.dxf)
      expect("${what}: the link stays" IS_SYMLINK "${dir}/out.dxf")
    endif()
    expect("${what}: no other file (${left})" NOT left)
  endforeach()
endif()
# A device is written in place, as a plain open writes it: each name here is
# Wine's null device, run as the native build writing /dev/null, from a
# directory of the run's own, in which nothing may be left.
if(WINDOWS)
  set(dir "${WORK}/run")
  # Each as: what it is | its name (the messages cannot show a backslash).
  set(devices
    "the device NUL|NUL"
    "the device nul, in small letters|nul"
    "the device nul.dxf, NUL with an extension|nul.dxf"
    "the device NUL by its path in the device namespace|\\\\.\\NUL")
  foreach(device IN LISTS devices)
    string(REPLACE "|" ";" device "${device}")
    list(GET device 0 what)
    list(GET device 1 device)
    foreach(side native host)
      file(REMOVE_RECURSE "${dir}")
      file(MAKE_DIRECTORY "${dir}")
      if(side STREQUAL "native")
        set(command ${REFERENCE} /dev/null)
      else()
        set(command ${EMULATOR} ${FACETOR} "${device}")
      endif()
      execute_process(COMMAND ${command} 1 WORKING_DIRECTORY "${dir}" OUTPUT_FILE "${WORK}/${side}.txt"
                      ERROR_FILE "${WORK}/${side}-err.txt" RESULT_VARIABLE ${side}_status)
    endforeach()
    same_status_and_console("${what}" 0)
    file(GLOB left RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
    expect("${what}: no file made beside it (${left})" NOT left)
  endforeach()

  # A FIFO is written in place, through the open that found it, as natively:
  # a reader runs beside each side, and gets the whole file.
  foreach(side native host)
    file(REMOVE_RECURSE "${dir}")
    file(MAKE_DIRECTORY "${dir}")
    execute_process(COMMAND mkfifo "${dir}/out.dxf" RESULT_VARIABLE made)
    if(side STREQUAL "native")
      set(command ${REFERENCE})
    else()
      set(command ${EMULATOR} ${FACETOR})
    endif()
    # The reader's standard input is the console, which it leaves unread.
    # Once the writer has ended, the FIFO is opened and closed again, never
    # waiting, so that a reader still waiting for a writer ends too.
    execute_process(COMMAND sh -c "\"\$@\"; status=\$?; : 3<>'${dir}/out.dxf'; exit \$status" sh
                            ${command} "${dir}/out.dxf" 2
                    COMMAND cat "${dir}/out.dxf"
                    OUTPUT_FILE "${WORK}/${side}-read.dxf" RESULTS_VARIABLE ${side}_statuses)
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/native-read.dxf" "${WORK}/host-read.dxf"
                  RESULT_VARIABLE file_differs)
  set(both_ended FALSE)
  if(made EQUAL 0 AND host_statuses STREQUAL "0;0" AND native_statuses STREQUAL "0;0")
    set(both_ended TRUE)
  endif()
  string(REPLACE ";" " and " host_statuses "${host_statuses}")
  string(REPLACE ";" " and " native_statuses "${native_statuses}")
  expect("a FIFO: facetor and the reader end with 0 (here ${host_statuses}, natively ${native_statuses})"
         both_ended)
  expect("a FIFO: its reader gets the file byte for byte as natively" file_differs EQUAL 0)
  file(GLOB left RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
  list(REMOVE_ITEM left out.dxf)
  expect("a FIFO: no file made beside it (${left})" NOT left)

  # CON is the console window: Wine makes one for a program on a terminal,
  # which script(1) gives it. Natively, the terminal is /dev/tty.
  find_program(SCRIPT script)
  if(SCRIPT)
    foreach(side native host)
      file(REMOVE_RECURSE "${dir}")
      file(MAKE_DIRECTORY "${dir}")
      if(side STREQUAL "native")
        set(command ${REFERENCE} /dev/tty 1)
      else()
        set(command ${EMULATOR} ${FACETOR} CON 1)
      endif()
      list(JOIN command "' '" command)
      execute_process(COMMAND ${SCRIPT} -qec "'${command}' 2>'${WORK}/${side}-err.txt'" /dev/null
                      WORKING_DIRECTORY "${dir}" OUTPUT_QUIET RESULT_VARIABLE ${side}_status)
      file(READ "${WORK}/${side}-err.txt" ${side}_err)
    endforeach()
    expect("the device CON: exit status 0; here ${host_status} (${host_err}), natively ${native_status}"
           host_status STREQUAL "0" AND native_status STREQUAL "0")
    file(GLOB left RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
    expect("the device CON: no file made beside it (${left})" NOT left)
  else()
    message(STATUS "skipped: the device CON, which needs a terminal: script is not installed "
                   "(Debian package bsdutils)")
  endif()
endif()

# A symbolic link given as the output, made as the file system's own, which
# Wine follows as Windows follows one: the file it leads to is replaced,
# where it is, and the link stays, as natively. Each as: what it is | the
# link's name | where it leads, from its directory.
if(WINDOWS)
  set(links
    "a link to a file beside it|out.dxf|target.dxf"
    "a link to a file in another directory|out.dxf|sub/target.dxf"
    "a link to a file of the same name elsewhere|out.dxf|sub/out.dxf")
  foreach(link IN LISTS links)
    string(REPLACE "|" ";" link "${link}")
    list(GET link 0 what)
    list(GET link 1 name)
    list(GET link 2 target)
    foreach(side native host)
      set(dir "${WORK}/run")
      file(REMOVE_RECURSE "${dir}" "${WORK}/${side}")
      file(MAKE_DIRECTORY "${dir}/sub")
      file(WRITE "${dir}/${target}" "the file before the run\n")
      file(CREATE_LINK "${target}" "${dir}/${name}" SYMBOLIC)
      if(side STREQUAL "native")
        set(command ${REFERENCE})
      else()
        set(command ${EMULATOR} ${FACETOR})
      endif()
      execute_process(COMMAND ${command} "${dir}/${name}" 2 OUTPUT_FILE "${WORK}/${side}.txt"
                      ERROR_FILE "${WORK}/${side}-err.txt" RESULT_VARIABLE ${side}_status)
      file(RENAME "${dir}" "${WORK}/${side}")
    endforeach()
    same_status_and_console("${what}" 0)
    set(link_kept FALSE)
    if(IS_SYMLINK "${WORK}/host/${name}")
      file(READ_SYMLINK "${WORK}/host/${name}" leads_to)
      if(leads_to STREQUAL target)
        set(link_kept TRUE)
      endif()
    endif()
    expect("${what}: the link is kept as it was" link_kept)
    set(file_differs 1)
    if(EXISTS "${WORK}/host/${target}")
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                              "${WORK}/native/${target}" "${WORK}/host/${target}"
                      RESULT_VARIABLE file_differs)
    endif()
    expect("${what}: the file it leads to, byte for byte as natively" file_differs EQUAL 0)
    file(GLOB_RECURSE left RELATIVE "${WORK}/host" "${WORK}/host/*" "${WORK}/host/.*")
    list(REMOVE_DUPLICATES left)
    list(REMOVE_ITEM left "${name}" "${target}")
    expect("${what}: no other file (${left})" NOT left)
  endforeach()
endif()
# facetor.exe needs only what Windows itself has (the DLLs the zip's README
# names), and carries no part of the C++ runtime, which -static would
# otherwise link in whole: no symbol of the standard library, of operator
# new or delete, or of exceptions.
if(WINDOWS)
  if(NOT OBJDUMP OR NOT NM)
    message(FATAL_ERROR "No OBJDUMP or NM: give the toolchain's objdump and nm, to check what "
                        "facetor.exe needs.")
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${FACETOR} OUTPUT_VARIABLE headers RESULT_VARIABLE read)
  expect("facetor.exe's imports are read (${read})" read EQUAL 0)
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" dlls "${headers}")
  expect("facetor.exe imports DLLs (${dlls})" dlls)
  foreach(dll IN LISTS dlls)
    string(REPLACE "DLL Name: " "" dll "${dll}")
    string(TOLOWER "${dll}" dll)
    expect("facetor.exe needs ${dll}, one of Windows' own"
           dll MATCHES "^(kernel32|shell32|msvcrt|ucrtbase)\\.dll$" OR dll MATCHES "^api-ms-win-")
  endforeach()
  execute_process(COMMAND ${NM} ${FACETOR} OUTPUT_VARIABLE symbols RESULT_VARIABLE read)
  expect("facetor.exe's symbols are read (${read}), its table not stripped"
         read EQUAL 0 AND symbols MATCHES "[ \t]main[\r\n]")
  string(REGEX MATCHALL "[ \t](_ZNSt|_ZNKSt|_ZSt|_Znw|_Zna|_Zdl|_Zda|_ZTVN10__cxxabiv|__cxa_)[^\r\n]*"
         runtime "${symbols}")
  list(LENGTH runtime runtime_symbols)
  expect("facetor.exe holds no part of the C++ runtime: ${runtime_symbols} of its symbols"
         runtime_symbols EQUAL 0)
endif()

file(REMOVE_RECURSE "${WORK}")

if(failed)
  message(FATAL_ERROR "facetor does not behave on this host as it does natively")
endif()
