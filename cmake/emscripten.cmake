# WebAssembly with Emscripten (Debian package emscripten), run by node, so
# that the tests can run facetor.js on the build machine against real files.
#   cmake -S . -B build-wasm -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake
# Debian's Emscripten keeps its own node modules under /usr/share/nodejs,
# where a node that is not Debian's does not look, and its start-up of node
# breaks on node's own fetch (node 18 and later), which is turned off.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
set(FACETOR_NODE_PATH /usr/share/nodejs)
find_program(NODE node REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env NODE_PATH=${FACETOR_NODE_PATH} ${NODE}
    --no-experimental-fetch)
