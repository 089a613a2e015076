# Cross-building for 64-bit ARM Linux with Debian's toolchain
# (g++-aarch64-linux-gnu); the built programs run under qemu-user, which
# takes the target's C and C++ libraries from the same folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TELVARO_AARCH64_ROOT /usr/aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${TELVARO_AARCH64_ROOT})

# Libraries and packages of the target only; programs (Python, which
# fetches pocketfft) of the build machine.
set(CMAKE_FIND_ROOT_PATH ${TELVARO_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
