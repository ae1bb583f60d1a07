# WebAssembly with Emscripten (Debian package emscripten), run by node, so
# that the tests can run facetor.js on the build machine against real files.
#   cmake -S . -B build-wasm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/emscripten.cmake
# Emscripten's own toolchain file (emcmake cmake) works as well; this one
# also runs facetor.js with node's own fetch turned off, on which the
# start-up of Debian's Emscripten breaks (node 18 and later).
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
# Emscripten's file has found node (NODE_JS_EXECUTABLE) to run what it builds.
if(NOT NODE_JS_EXECUTABLE)
  message(FATAL_ERROR "node was not found: it runs what Emscripten builds (Debian package nodejs).")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${NODE_JS_EXECUTABLE} --no-experimental-fetch)
