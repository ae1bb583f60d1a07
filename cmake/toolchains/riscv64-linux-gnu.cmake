# 64-bit RISC-V Linux: Debian packages g++-riscv64-linux-gnu and qemu-user.
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(TRIPLET riscv64-linux-gnu)
set(QEMU_CPU riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
