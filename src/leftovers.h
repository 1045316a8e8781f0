// What runs that were killed leave behind, and how a run keeps its own
// hidden files from being taken for that: the sweep of the hidden files
// that no run holds; on POSIX systems, the shared lock on a directory that
// holds a run's own, and on Windows each file's own handle. The hidden names
// are saving.h's (next_hidden_name, is_hidden_name); what the handler of the
// ending signals removes, signals.h's.
#ifndef TIDY_PATHS_LEFTOVERS_H_
#define TIDY_PATHS_LEFTOVERS_H_

#ifdef _WIN32
#include <string>

// Removes the new files that killed runs left in `directory` ("" or
// ending in a slash): a kill between a new file's mark being cleared and
// its rename leaves it with the whole converted text, visible, and one
// between its making and its mark, empty; the original is whole either
// way. Run where a directory is first saved into.
void remove_copies_of_killed_runs(const std::string& directory);
#else
#include <ctime>

// When the run began, as the file systems' clock has it: the coarse
// clock that stamps a file's times, which is never ahead of them.
extern struct timespec run_started;

// Takes the shared lock on the directory that holds the run's hidden
// files there, and returns whether it has it; first, where no other run
// holds the directory, sweeps it. Where the lock cannot be had (NFS
// locks no directory), each new file is held by itself. Another run's
// sweep holds the directory for a few milliseconds, and is waited for; a
// lock that lasts longer, another program's, is not.
bool hold_directory(int directory);
#endif

#endif  // TIDY_PATHS_LEFTOVERS_H_
