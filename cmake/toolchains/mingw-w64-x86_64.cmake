# 64-bit Windows with MinGW-w64 (Debian package g++-mingw-w64-x86-64), and
# Wine (packages wine and wine64) to run what it builds, so that the tests
# can run facetor.exe on the build machine.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross-sysroot.cmake)
# Wine's own diagnostics would mix with facetor's standard error, and Wine
# turns the arguments into UTF-16 by the locale, which must be UTF-8 for
# every name to arrive whole.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all LC_ALL=C.UTF-8 wine)
