# Cross-compiling for 64-bit Windows (g++-mingw-w64-x86-64-posix).
set(TIDY_PATHS_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-posix.cmake)
