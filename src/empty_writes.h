// What both of the Windows program's write loops, the console's and the
// new files', do with a write that took nothing.
#ifndef TIDY_PATHS_EMPTY_WRITES_H_
#define TIDY_PATHS_EMPTY_WRITES_H_

#include <windows.h>

// Counts the writes in a row that took no byte and said that they
// succeeded, as a full pipe in PIPE_NOWAIT mode does, with a pause of
// 5 ms after each for a slow reader; true once there were 200 of them,
// when writing is to give up rather than go on for ever.
inline bool gives_up_after(DWORD written, unsigned& empty_writes) {
  if (written != 0) {
    empty_writes = 0;
    return false;
  }
  if (++empty_writes == 200)
    return true;
  Sleep(5);
  return false;
}

#endif  // TIDY_PATHS_EMPTY_WRITES_H_
