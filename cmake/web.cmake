# facetor.html, the page that runs facetor in a browser, built by Emscripten
# from the same sources in a build of its own (build/page), where the tools
# it needs are found: Emscripten (Debian package emscripten), node and npm.
# It is installed, and tested in a browser, where it was built.
option(FACETOR_PAGE "Build facetor.html, facetor in a browser page (needs emscripten, node and npm)" ON)
set(FACETOR_HTML "")
if(FACETOR_PAGE)
  find_program(EMXX em++)
  find_program(NODE node)
  find_program(NPM npm)
  set(missing)
  foreach(tool EMXX NODE NPM)
    if(NOT ${tool})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" ", " missing "${missing}")
    string(REPLACE "EMXX" "em++ (Debian package emscripten)" missing "${missing}")
    string(TOLOWER "${missing}" missing)
    message(WARNING "facetor.html, the browser page, is not built: ${missing} not found. facetor "
                    "itself builds as usual; -DFACETOR_PAGE=OFF silences this.")
  else()
    include(ExternalProject)
    ExternalProject_Add(facetor_page
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${PROJECT_BINARY_DIR}/page
      # The flags of this build (a sanitizer, a host's hardening) are not
      # Emscripten's: the page's build starts from none.
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/emscripten.cmake
                 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
                 -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS=
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target page
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON)
    set(FACETOR_HTML ${PROJECT_BINARY_DIR}/page/facetor.html)
  endif()
endif()
