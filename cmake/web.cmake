# facetor.html, the page that runs facetor in a browser, built by Emscripten
# from the same sources in a build of its own (build/page), where the tools
# it needs are found: Emscripten (Debian package emscripten), node and npm,
# and npm can fetch the page's packages. Where any is missing, configuring
# says once that the page is left out and why; facetor, its tests and its
# install are built as usual. It is installed, and tested in a browser, where
# it was built.
option(FACETOR_PAGE "Build facetor.html, facetor in a browser page (needs emscripten, node and npm)" ON)
set(FACETOR_HTML "")
if(FACETOR_PAGE)
  find_program(EMXX em++)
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
    message(WARNING "facetor.html, the browser page, is left out: ${missing} not found. facetor "
                    "itself builds as usual; -DFACETOR_PAGE=OFF silences this.")
  else()
    include(cmake/npm.cmake)
    facetor_npm(page ${PROJECT_SOURCE_DIR}/web FACETOR_NPM_MODULES)
    if(NOT FACETOR_NPM_MODULES)
      message(WARNING "facetor.html, the browser page, is left out: npm could not fetch three.js and "
                      "esbuild (${FACETOR_NPM_FAILED}). facetor, its tests and its install build as "
                      "usual. To build the page, ${FACETOR_NPM_RETRY}; -DFACETOR_PAGE=OFF silences this.")
    else()
      # The page's build is asked to bring itself up to date only when
      # something it reads has changed: its sources, the build's own files
      # and the npm packages.
      file(GLOB page_inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS
           ${PROJECT_SOURCE_DIR}/src/* ${PROJECT_SOURCE_DIR}/web/* ${PROJECT_SOURCE_DIR}/cmake/*.cmake
           ${PROJECT_SOURCE_DIR}/cmake/toolchains/*.cmake)
      list(APPEND page_inputs ${PROJECT_SOURCE_DIR}/CMakeLists.txt ${PROJECT_BINARY_DIR}/npm/page/installed)
      # With make, the page's make is this make's child and shares its jobs;
      # other generators start a build of their own, in Release whatever
      # configuration this one builds: a multi-config generator's page
      # build would otherwise take its first configuration, Debug, whose
      # Emscripten checks the environment it runs in and so refuses node.
      if(CMAKE_GENERATOR MATCHES "Makefiles")
        set(page_build $(MAKE) page)
      else()
        set(page_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target page --config Release)
      endif()
      include(ExternalProject)
      ExternalProject_Add(facetor_page
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${PROJECT_BINARY_DIR}/page
        # The flags of this build (a sanitizer, a host's hardening) are not
        # Emscripten's: the page's build starts from none.
        CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/emscripten.cmake
                   -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
                   -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS=
                   -DFACETOR_NPM_MODULES=${FACETOR_NPM_MODULES}
        BUILD_COMMAND ${page_build}
        INSTALL_COMMAND "")
      ExternalProject_Add_Step(facetor_page inputs
        COMMENT "The page's sources have changed"
        DEPENDS ${page_inputs}
        DEPENDEES configure
        DEPENDERS build)
      set(FACETOR_HTML ${PROJECT_BINARY_DIR}/page/facetor.html)
    endif()
  endif()
endif()
