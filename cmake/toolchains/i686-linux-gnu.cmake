# 32-bit x86 Linux, whose floating point is the x87 unit: Debian packages
# g++-i686-linux-gnu and qemu-user.
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TRIPLET i686-linux-gnu)
set(QEMU_CPU i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
