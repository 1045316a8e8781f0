// Where the program's libraries come from. On Windows, a DLL that is not
// one of the system's known DLLs would be looked for in the program's own
// folder and the current directory first, where a game's data may hold
// wrappers of DirectDraw, DirectSound or the multimedia library, or where
// someone planted one; the program loads each from the system directory
// only. Elsewhere the dynamic linker's own rules apply.
#ifndef TIDY_PATHS_SYSTEM_LIBRARIES_H_
#define TIDY_PATHS_SYSTEM_LIBRARIES_H_

#ifdef _WIN32
// Makes every library that is loaded by name from now on come from the
// system directory only. First thing in main, before the game library
// starts, which loads some by name.
void load_libraries_from_system_only();
#else
inline void load_libraries_from_system_only() {}
#endif

#endif  // TIDY_PATHS_SYSTEM_LIBRARIES_H_
