// Asking Linux for huge pages under a large buffer before a file is read
// into it: a page of 4 KiB is faulted in once while it is read, and, on
// some virtual machines, once more when the buffer is first touched. For
// a 40 MB file that is 10,000 of each, against 20 of 2 MiB. Only a hint:
// where it is refused, or the system has no such pages, the pages are as
// before. Windows has no such hint for memory already reserved.
#ifndef TIDY_PATHS_HUGE_PAGES_H_
#define TIDY_PATHS_HUGE_PAGES_H_

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

// Buffers smaller than this are left alone: a huge page is 2 MiB.
constexpr std::size_t huge_buffer = 4u << 20;

// Asks for huge pages under the whole pages of `room` bytes at `data`,
// which are not yet touched.
inline void ask_for_huge_pages(char* data, std::size_t room) {
#if defined(MADV_HUGEPAGE)
  if (room < huge_buffer)
    return;
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto from = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t start = (from + page - 1) & ~(page - 1);
  std::uintptr_t end = (from + room) & ~(page - 1);
  if (end > start)
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)room;
#endif
}

#endif  // TIDY_PATHS_HUGE_PAGES_H_
