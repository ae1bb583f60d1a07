# 32-bit Arm Linux with hard float, as on Raspberry Pi OS: Debian packages
# g++-arm-linux-gnueabihf and qemu-user.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TRIPLET arm-linux-gnueabihf)
set(QEMU_CPU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
