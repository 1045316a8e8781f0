// What runs that were killed leave behind on POSIX systems, and how a run
// keeps its own hidden files from being taken for that: the sweep of the
// hidden files that no run holds, and the shared lock on a directory that
// holds a run's own. The hidden names are saving.h's (next_hidden_name,
// is_hidden_name); what the handler of the ending signals removes,
// signals.h's.
#ifndef TIDY_PATHS_LEFTOVERS_H_
#define TIDY_PATHS_LEFTOVERS_H_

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

#endif  // TIDY_PATHS_LEFTOVERS_H_
