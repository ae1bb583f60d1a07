# Shared by the cross toolchain files: the target's libraries, headers and
# packages are looked for under CMAKE_FIND_ROOT_PATH only, so that nothing of
# the build machine's own is linked in; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
