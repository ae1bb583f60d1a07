# Shared by the Linux cross toolchain files: a Debian cross compiler for
# TRIPLET, whose libraries and headers live under /usr/TRIPLET, and
# qemu-user (Debian package qemu-user) to run what it builds, so that the
# tests can run facetor on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TRIPLET})
include(${CMAKE_CURRENT_LIST_DIR}/cross-sysroot.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QEMU_CPU} -L /usr/${TRIPLET})
