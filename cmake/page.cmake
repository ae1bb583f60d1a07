# The browser page's build of the program: the same sources, as a module the
# page starts afresh for every run, with the file system in memory, and the
# wasm inlined into the script.
add_executable(facetor_web ${FACETOR_SOURCES})
target_compile_definitions(facetor_web PRIVATE FACETOR_VERSION="${PROJECT_VERSION}")
target_link_options(facetor_web PRIVATE
  -sMODULARIZE=1 -sEXPORT_NAME=createFacetor -sENVIRONMENT=web -sINVOKE_RUN=0 -sEXIT_RUNTIME=1
  -sALLOW_MEMORY_GROWTH=1 -sSINGLE_FILE=1 "-sEXPORTED_RUNTIME_METHODS=[callMain,FS]")

# facetor.html: the page's own sources in web/, three.js and esbuild from
# npm (web/package-lock.json pins them; `npm ci` fetches them once, into
# web/node_modules), and the module above, bundled into one file.
find_program(NPM npm)
set(web ${PROJECT_SOURCE_DIR}/web)
add_custom_command(OUTPUT ${web}/node_modules/.package-lock.json
  COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${web}
  DEPENDS ${web}/package.json ${web}/package-lock.json
  COMMENT "Installing the page's npm packages into web/node_modules")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/facetor.html
  COMMAND ${NODE} ${web}/build.mjs $<TARGET_FILE_DIR:facetor_web>/facetor_web.js ${PROJECT_BINARY_DIR}/facetor.html
  DEPENDS facetor_web ${web}/build.mjs ${web}/main.js ${web}/index.html ${web}/node_modules/.package-lock.json
  COMMENT "Writing facetor.html")
add_custom_target(page ALL DEPENDS ${PROJECT_BINARY_DIR}/facetor.html)
