# facetor.js, the program run by node (Emscripten builds, with this
# project's toolchain file or emcmake's): its wasm is read from the file
# beside it and compiled as it starts. Left to itself, Emscripten's start-up
# would fetch it by its path under node 18 and later, whose fetch takes no
# plain path ("Failed to parse URL"), so that facetor.js would run only with
# node's fetch turned off.
target_link_options(facetor PRIVATE -sWASM_ASYNC_COMPILATION=0)

# The browser page's build of the program: the same sources, as a module
# whose compiled code (facetor_web.wasm, beside it) the page's worker
# compiles once and instantiates afresh for every run, with the file system
# in memory. build.mjs inlines both into the page. Each instance starts with
# 1 MiB of memory and a 256 KiB stack, not Emscripten's 16 MiB and 5 MiB,
# since the program holds no geometry and its deepest calls take some tens
# of KiB: the five instances of a run are made in a fraction of the time
# (a level-3 run's other forms took 6 ms, not 18 ms, under node). The memory
# grows where a run needs more.
add_executable(facetor_web ${FACETOR_SOURCES})
target_compile_definitions(facetor_web PRIVATE FACETOR_VERSION="${PROJECT_VERSION}")
target_link_libraries(facetor_web PRIVATE facetor_options)
target_link_options(facetor_web PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createFacetor -sENVIRONMENT=worker -sINVOKE_RUN=0 -sEXIT_RUNTIME=1
  -sALLOW_MEMORY_GROWTH=1 -sTOTAL_STACK=262144 -sINITIAL_MEMORY=1048576 "-sEXPORTED_RUNTIME_METHODS=[callMain,FS]")

# facetor.html: the page's own sources in web/, three.js and esbuild from
# npm (web/package-lock.json pins them; they are fetched once, into this
# build directory, unless the build that started this one did), and the
# module above, bundled into one file.
set(FACETOR_NPM_MODULES "" CACHE PATH "node_modules with three.js and esbuild, fetched already")
if(NOT NODE)
  message(WARNING "facetor.html is left out: node was not found.")
  return()
endif()
if(NOT FACETOR_NPM_MODULES)
  include(${PROJECT_SOURCE_DIR}/cmake/npm.cmake)
  facetor_npm(page ${PROJECT_SOURCE_DIR}/web modules)
  if(NOT modules)
    message(WARNING "facetor.html is left out: npm could not fetch three.js and esbuild "
                    "(${FACETOR_NPM_FAILED}). To build it, ${FACETOR_NPM_RETRY}.")
    return()
  endif()
  set(FACETOR_NPM_MODULES ${modules} CACHE PATH "" FORCE)
endif()
set(web ${PROJECT_SOURCE_DIR}/web)
# facetor-worker.js, the worker's script alone, is what its test runs.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/facetor.html ${PROJECT_BINARY_DIR}/facetor-worker.js
  COMMAND ${NODE} ${web}/build.mjs ${FACETOR_NPM_MODULES} $<TARGET_FILE_DIR:facetor_web>/facetor_web.js
          ${web}/licences.txt ${PROJECT_BINARY_DIR}/facetor.html ${PROJECT_BINARY_DIR}/facetor-worker.js
  DEPENDS facetor_web ${web}/build.mjs ${web}/main.js ${web}/worker.js ${web}/index.html ${web}/licences.txt
  COMMENT "Writing facetor.html")
add_custom_target(page ALL DEPENDS ${PROJECT_BINARY_DIR}/facetor.html)
