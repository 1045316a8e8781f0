// Loading a file into a text buffer and saving a buffer back over it,
// behind one interface. Loading is written once in text_file.cpp, saving
// in save_batch.cpp; the steps that each platform takes with its own calls
// (saving.h) are in text_file-posix.cpp and text_file-win32.cpp, and in
// saving-posix.cpp and saving-win32.cpp, with attributes-posix.cpp,
// durability-posix.cpp and leftovers-posix.cpp on POSIX systems, and
// security-win32.cpp and streams-win32.cpp on Windows.
//
// File names are bytes as the directory search gives them: on Windows
// UTF-8, turned into the system's wide names here.
#ifndef TIDY_PATHS_TEXT_FILE_H_
#define TIDY_PATHS_TEXT_FILE_H_

// The interface in parts, each named for what it holds.
#include "file_errors.h"
#include "file_identity.h"
#include "game_library.h"
#include "loading.h"
#include "save_batch.h"

#endif  // TIDY_PATHS_TEXT_FILE_H_
