// The start and the end of the game library, of which only the directory
// search is used, and the names that the search hands over.
#ifndef TIDY_PATHS_GAME_LIBRARY_H_
#define TIDY_PATHS_GAME_LIBRARY_H_

#include <string>

// Starts the game library, of which only the directory search is used,
// and sets that search up to hand over names as the functions here take
// them: on Windows, names in every script, as UTF-8; on POSIX systems,
// every name as the bytes the directory holds (lossless_utf8.h).
void start_game_library();

// Shuts the game library down once the run is done with it, before the
// program ends, with the ending signals waiting meanwhile (POSIX).
void finish_game_library();

// A name as the directory search found it, as the functions here take it:
// on Windows proper UTF-8 (search_names.h), elsewhere the same bytes.
std::string name_from_search(const char* found);

#endif  // TIDY_PATHS_GAME_LIBRARY_H_
