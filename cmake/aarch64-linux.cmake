# The Linux program for arm64, cross-built with clang and lld against a
# sysroot of Debian's arm64 packages (scripts/arm64-sysroot), and run
# under QEMU's user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TIDY_PATHS_SYSROOT "" CACHE PATH "The arm64 sysroot")
# The checks that CMake compiles read this file again, and need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TIDY_PATHS_SYSROOT)
set(CMAKE_SYSROOT ${TIDY_PATHS_SYSROOT})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${TIDY_PATHS_SYSROOT})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's .pc files, and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TIDY_PATHS_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${TIDY_PATHS_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TIDY_PATHS_SYSROOT}/usr/share/pkgconfig)
