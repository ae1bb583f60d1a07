# What `cmake --install` puts in place, and the packages cpack makes of it:
# on Unix the program, its manual page and its licence where a Unix system
# keeps them, and a Debian package (cpack -G DEB); on Windows one folder with
# facetor.exe, the licence, the README and the manual as text (cpack -G ZIP).

# Where the licence is, as the manual says it: beside the program on Windows,
# in the system's documentation elsewhere.
if(WIN32)
  set(LICENCE_PLACE "the file LICENSE.txt beside facetor.exe")
  set(PAGE_PLACE ".B facetor.html\nbeside facetor.exe, where it was built:")
else()
  set(PAGE_PLACE ".B /usr/share/facetor/facetor.html\n(share/facetor/facetor.html under another install prefix), where it was built:")
  set(LICENCE_PLACE "the file LICENSE that comes with facetor, installed as\n/usr/share/doc/facetor/copyright by the Debian package and as\nshare/doc/facetor/LICENSE under another install prefix")
endif()
# What the file promise and the signals' exit status are differs by host.
if(WIN32)
  set(manual_host windows)
else()
  set(manual_host posix)
endif()
file(READ ${PROJECT_SOURCE_DIR}/docs/file-rules-${manual_host}.man FILE_RULES)
file(READ ${PROJECT_SOURCE_DIR}/docs/signal-status-${manual_host}.man SIGNAL_STATUS)
string(STRIP "${FILE_RULES}" FILE_RULES)
string(STRIP "${SIGNAL_STATUS}" SIGNAL_STATUS)
# Where the console goes when the file goes to standard output, which only
# a host with names for it has, and an example for EXAMPLES after a marker
# line, where the host has one: Windows' manual speaks of no POSIX name.
file(READ ${PROJECT_SOURCE_DIR}/docs/standard-output-${manual_host}.man STANDARD_OUTPUT)
set(marker ".\\\" An example, for the EXAMPLES section, follows this line.\n")
string(FIND "${STANDARD_OUTPUT}" "${marker}" at)
set(STANDARD_OUTPUT_EXAMPLE "")
if(at GREATER -1)
  string(LENGTH "${marker}" marker_length)
  math(EXPR after "${at} + ${marker_length}")
  string(SUBSTRING "${STANDARD_OUTPUT}" ${after} -1 STANDARD_OUTPUT_EXAMPLE)
  string(SUBSTRING "${STANDARD_OUTPUT}" 0 ${at} STANDARD_OUTPUT)
endif()
string(STRIP "${STANDARD_OUTPUT}" STANDARD_OUTPUT)
string(STRIP "${STANDARD_OUTPUT_EXAMPLE}" STANDARD_OUTPUT_EXAMPLE)
configure_file(${PROJECT_SOURCE_DIR}/docs/facetor.1.in ${PROJECT_BINARY_DIR}/facetor.1 @ONLY)

if(WIN32)
  install(TARGETS facetor RUNTIME DESTINATION .)
  # Every text file in the zip has Windows' CR LF line ends. The licences
  # of what facetor.html bundles follow facetor's own.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
  if(FACETOR_HTML)
    file(READ ${PROJECT_SOURCE_DIR}/web/licences.txt bundled)
    string(APPEND licence_text "\n\n${bundled}")
  endif()
  string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${licence_text}")
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
  # A README for Windows users, with Windows' CR LF line ends.
  file(READ ${PROJECT_SOURCE_DIR}/docs/README-windows.txt readme)
  string(CONFIGURE "${readme}" readme @ONLY)
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  install(FILES docs/sierpinski.png DESTINATION docs)
  # The page beside the program: the way in for whoever would rather not use
  # a Command Prompt.
  if(FACETOR_HTML)
    install(FILES ${FACETOR_HTML} DESTINATION .)
  endif()
  # The manual page as plain text with CR LF line ends, made by groff on the
  # build machine.
  find_program(GROFF groff)
  if(GROFF)
    add_custom_command(OUTPUT facetor.txt
      COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DIN=facetor.1 -DOUT=facetor.txt
              -P ${PROJECT_SOURCE_DIR}/cmake/text-manual.cmake
      DEPENDS ${PROJECT_BINARY_DIR}/facetor.1 ${PROJECT_SOURCE_DIR}/cmake/text-manual.cmake
      COMMENT "Writing the manual as text")
    add_custom_target(manual ALL DEPENDS facetor.txt)
    install(FILES ${PROJECT_BINARY_DIR}/facetor.txt DESTINATION .)
  else()
    message(WARNING "groff was not found (Debian package groff-base): the Windows package will "
                    "hold no manual.")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  include(GNUInstallDirs)
  install(TARGETS facetor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Manual pages and changelogs are kept compressed, without a name or time
  # in the gzip header, so that the same sources give the same bytes.
  find_program(GZIP gzip)
  set(man_page ${PROJECT_BINARY_DIR}/facetor.1)
  set(changelog ${PROJECT_SOURCE_DIR}/docs/changelog)
  if(GZIP)
    add_custom_command(OUTPUT facetor.1.gz changelog.gz
      COMMAND ${GZIP} -9nc ${man_page} > facetor.1.gz
      COMMAND ${GZIP} -9nc ${changelog} > changelog.gz
      DEPENDS ${man_page} ${changelog}
      COMMENT "Compressing the manual page and the changelog")
    add_custom_target(manual ALL DEPENDS facetor.1.gz changelog.gz)
    set(man_page ${PROJECT_BINARY_DIR}/facetor.1.gz)
    set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  endif()
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The licence, with the licences of what facetor.html bundles, as
  # LICENSE beside the changelog; the Debian package holds it where and as
  # Debian keeps a package's licence, /usr/share/doc/facetor/copyright
  # (cmake/debian-copyright.cmake).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  if(FACETOR_HTML)
    file(READ ${PROJECT_SOURCE_DIR}/web/licences.txt bundled)
    string(APPEND licence "\n\n${bundled}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/licence.txt "${licence}")
  install(FILES ${PROJECT_BINARY_DIR}/licence.txt DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME LICENSE)
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_FACETOR_DOCDIR ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-copyright.cmake)
  # The page is a program, not documentation, which a system may leave out:
  # it goes where a package keeps its own data.
  if(FACETOR_HTML)
    install(FILES ${FACETOR_HTML} DESTINATION ${CMAKE_INSTALL_DATADIR}/facetor)
  endif()
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME facetor)
set(CPACK_PACKAGE_VENDOR "the FACETOR developers")
set(CPACK_PACKAGE_CONTACT "FACETOR developers <facetor@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sierpinski tetrahedron generator for CAD programs")
set(CPACK_PACKAGE_DESCRIPTION
    "facetor writes a three-dimensional Sierpinski tetrahedron of level 1 to 7 as\n"
    "a DXF file of 3DFACE entities, which CAD programs open directly. It starts\n"
    "from one tetrahedron, replaces it by the four half-size tetrahedra in its\n"
    "corners as many times as the level says, and writes every tetrahedron of\n"
    "the last step as four triangular faces.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the binary, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The time of the last commit, for the packages' file times: from git in a
# checkout, and in a source tarball from cmake/commit-time.txt, where git
# archive wrote it (export-subst), so that both give the same packages.
set(FACETOR_SOURCE_DATE "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE FACETOR_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/commit-time.txt commit_time LIMIT_COUNT 1)
  if(commit_time MATCHES "^[0-9]+$")
    set(FACETOR_SOURCE_DATE ${commit_time})
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/source-date.cmake ${PROJECT_BINARY_DIR}/source-date.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/source-date.cmake)

# The source tarball, facetor-VERSION.tar.gz: exactly the files git tracks,
# as of the last commit, with that commit's time on every file, and modes
# 644 and 755 whatever git's own tar.umask.
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  set(dist facetor-${PROJECT_VERSION})
  add_custom_target(dist
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} -c tar.umask=0022 archive --format=tar.gz --prefix=${dist}/
            -o ${PROJECT_BINARY_DIR}/${dist}.tar.gz HEAD
    COMMENT "Writing ${dist}.tar.gz from the last commit")
endif()
# cpack packs in the build directory and leaves its packages there, from
# wherever it is run: run from the top of the checkout, it would otherwise
# pack there, and the source package would take in its own _CPack_Packages.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# CPack's own source package (package_source) packs the work tree, less what
# git ignores: .git (a directory, or a worktree's file), build trees, and the
# files the README's commands leave at the top (sierpinski.dxf, .png and
# .pdf; any .dxf there); and what an earlier cpack run from the top left
# there, its _CPack_Packages and its source package. Every pattern starts at
# the source directory, so that the directories above it (/builds/..., say)
# match none of them. The directory is escaped twice: once for the regular
# expression and once for the quoted string CPackSourceConfig.cmake keeps it
# in.
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\\\\\1" top "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${top}/\\\\.git(/|$)" "^${top}/build[^/]*/" "^${top}/[^/]*\\\\.dxf$"
    "^${top}/sierpinski\\\\.(png|pdf)$" "^${top}/_CPack_Packages/" "^${top}/facetor-[^/]*-Source\\\\.tar\\\\.gz$")
set(CPACK_SOURCE_GENERATOR TGZ)
include(CPack)
