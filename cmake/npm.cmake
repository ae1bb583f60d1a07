# npm packages for the page, installed when configuring into the build
# directory, never into the source tree, from a package.json and the
# package-lock.json that pins them:
#   facetor_npm(NAME SOURCE_DIR RESULT_VAR)
# sets RESULT_VAR to the node_modules directory, or to "" where npm could
# not fetch them, after saying so once with what to do about it. They are
# fetched again only when the lock file changes.
function(facetor_npm name source result)
  set(${result} "" PARENT_SCOPE)
  find_program(NPM npm)
  if(NOT NPM)
    return()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/npm/${name})
  file(SHA256 ${source}/package-lock.json lock)
  if(EXISTS ${dir}/installed AND EXISTS ${dir}/node_modules)
    file(READ ${dir}/installed installed)
    if(installed STREQUAL lock)
      set(${result} ${dir}/node_modules PARENT_SCOPE)
      return()
    endif()
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(REMOVE ${dir}/installed)
  configure_file(${source}/package.json ${dir}/package.json COPYONLY)
  configure_file(${source}/package-lock.json ${dir}/package-lock.json COPYONLY)
  message(STATUS "Installing the npm packages of ${source}/package-lock.json into ${dir}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    string(REGEX MATCH "npm (ERR!|error) [^\n]*" first "${said}")
    set(${result} "" PARENT_SCOPE)
    set(FACETOR_NPM_FAILED "${first}" PARENT_SCOPE)
    return()
  endif()
  file(WRITE ${dir}/installed "${lock}")
  set(${result} ${dir}/node_modules PARENT_SCOPE)
endfunction()
