# Cross-compiling for 32-bit Windows (g++-mingw-w64-i686-posix).
set(TIDY_PATHS_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-posix.cmake)
