# npm packages for the page, installed when configuring into the build
# directory, never into the source tree, from a package.json and the
# package-lock.json that pins them:
#   facetor_npm(NAME SOURCE_DIR RESULT_VAR)
# sets RESULT_VAR to the node_modules directory, or to "" where npm could
# not fetch them; then FACETOR_NPM_FAILED says why and FACETOR_NPM_RETRY
# how to try again, for the caller to say once. They are fetched again only
# when the lock file changes.
#
# npm is asked once, without retries and with a short timeout, so that a
# machine with no registry in reach learns it in seconds. A failure is
# remembered: npm is not asked again until the lock file or npm's registry
# or proxy setting changes, or the file that remembers it is removed.
function(facetor_npm name source result)
  set(${result} "" PARENT_SCOPE)
  set(dir ${PROJECT_BINARY_DIR}/npm/${name})
  set(FACETOR_NPM_RETRY "give npm a registry that answers within 5 seconds (npm config set registry URL, or a proxy), "
                        "or remove ${dir}/failed to ask the same one again, and configure again")
  string(REPLACE ";" "" FACETOR_NPM_RETRY "${FACETOR_NPM_RETRY}")
  set(FACETOR_NPM_RETRY "${FACETOR_NPM_RETRY}" PARENT_SCOPE)
  find_program(NPM npm)
  if(NOT NPM)
    set(FACETOR_NPM_FAILED "npm was not found" PARENT_SCOPE)
    return()
  endif()
  file(SHA256 ${source}/package-lock.json lock)
  if(EXISTS ${dir}/installed AND EXISTS ${dir}/node_modules)
    file(READ ${dir}/installed installed)
    if(installed STREQUAL lock)
      set(${result} ${dir}/node_modules PARENT_SCOPE)
      return()
    endif()
  endif()

  # Where npm would fetch from: with the lock file, what a failure is
  # remembered for.
  execute_process(COMMAND ${NPM} config get registry proxy https-proxy
                  OUTPUT_VARIABLE where ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" " " where "${where}")
  set(attempt "${lock} ${where}")
  # The file holds the attempt on its first line and npm's reason after it.
  if(EXISTS ${dir}/failed)
    file(READ ${dir}/failed remembered)
    string(FIND "${remembered}" "\n" end)
    if(end GREATER 0)
      string(SUBSTRING "${remembered}" 0 ${end} failed_attempt)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${remembered}" ${end} -1 failed_reason)
      string(STRIP "${failed_reason}" failed_reason)
      if(failed_attempt STREQUAL attempt)
        set(FACETOR_NPM_FAILED "${failed_reason}; remembered from an earlier configure, not asked again"
            PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()

  file(MAKE_DIRECTORY ${dir})
  file(REMOVE ${dir}/installed ${dir}/failed)
  configure_file(${source}/package.json ${dir}/package.json COPYONLY)
  configure_file(${source}/package-lock.json ${dir}/package-lock.json COPYONLY)
  message(STATUS "Installing the npm packages of ${source}/package-lock.json into ${dir}")
  # No retries, no request left waiting longer than 5 seconds, and no
  # question to the registry beyond the packages.
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error --update-notifier=false
                          --fetch-retries=0 --fetch-timeout=5000
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(failed)
    # Why, in words where npm's code tells it: a registry that took the
    # connection but did not answer in time, or one that could not be
    # reached at all; then the request that failed, or npm's first line.
    string(REGEX MATCH "request to [^\n]*" first "${said}")
    if(NOT first)
      string(REGEX MATCH "network timeout at: [^\n]*" first "${said}")
    endif()
    if(NOT first)
      string(REGEX MATCH "npm (ERR!|error) [^\n]*" first "${said}")
    endif()
    if(NOT first)
      set(first "npm ci ended with ${failed}")
    endif()
    if(said MATCHES "network timeout|ETIMEDOUT|ESOCKETTIMEDOUT")
      set(first "npm's registry did not answer within 5 seconds: ${first}")
    elseif(said MATCHES "ECONNREFUSED|ECONNRESET|ENOTFOUND|EAI_AGAIN|ENETUNREACH|EHOSTUNREACH")
      set(first "npm's registry could not be reached: ${first}")
    endif()
    file(WRITE ${dir}/failed "${attempt}\n${first}\n")
    set(FACETOR_NPM_FAILED "${first}" PARENT_SCOPE)
    return()
  endif()
  file(WRITE ${dir}/installed "${lock}")
  set(${result} ${dir}/node_modules PARENT_SCOPE)
endfunction()
