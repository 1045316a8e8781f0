// The game library's directory search as the program starts it, with the
// search handle where Windows 8 and later put a 64-bit program's: above
// 4 GB. The handle that _wfindfirst returns is the address of the block
// that FindFirstFileW takes from the process heap, and Windows places
// that heap at random addresses above 4 GB for a program marked
// HIGH_ENTROPY_VA, as MinGW-w64 marks ours; Wine keeps its heaps below,
// so the test first leaves the heap no room there. The 32-bit program
// is large-address-aware, as this test is built, and 64-bit Windows may
// give it addresses above 2 GB, where a handle is negative as a long:
// there the test leaves the heap no room below 2 GB.
#include <gtest/gtest.h>

#include <allegro.h>
#include <winalleg.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "text_file.h"

namespace {

// Where a search handle is the address that the library once took for
// a failure: above 4 GB, whose upper half a long loses, for the 64-bit
// program; above 2 GB, negative as a long, for the 32-bit one.
constexpr std::uint64_t high =
    sizeof(void*) == 8 ? std::uint64_t{1} << 32 : std::uint64_t{1} << 31;

bool is_high(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) >= high;
}

// Reserves every free region below `high`, so that whatever the process
// heap takes from the system from now on lies above; then fills the room
// that the heap has left below, from large blocks to small, until blocks
// of each size keep landing above. The blocks are never freed.
void leave_the_heap_no_room_below_high() {
  MEMORY_BASIC_INFORMATION region;
  for (std::uint64_t at = 0x10000; at < high;
       at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) +
            region.RegionSize) {
    void* address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(at));
    if (VirtualQuery(address, &region, sizeof region) == 0)
      break;
    if (region.State != MEM_FREE)
      continue;
    std::uint64_t base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
    std::uint64_t size =
        std::min<std::uint64_t>(region.RegionSize, high - base);
    // Reservations start at 64 KiB boundaries; a region's unaligned head
    // is too small for any heap to use.
    std::uint64_t aligned = (base + 0xFFFF) & ~std::uint64_t{0xFFFF};
    if (aligned < base + size) {
      VirtualAlloc(
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(aligned)),
          static_cast<SIZE_T>(base + size - aligned), MEM_RESERVE,
          PAGE_NOACCESS);
    }
  }
  HANDLE heap = GetProcessHeap();
  for (SIZE_T size = SIZE_T{1} << 20; size >= 8; size /= 2) {
    // At most 16 MiB of each size above, and 2,000 blocks of the small.
    SIZE_T wanted =
        std::max<SIZE_T>(16, std::min<SIZE_T>(2000, (16u << 20) / size));
    for (SIZE_T above = 0; above < wanted;) {
      void* block = HeapAlloc(heap, 0, size);
      if (block == nullptr)
        break;
      above = is_high(block) ? above + 1 : 0;
    }
  }
}

// A directory of the test's own, made the current one while it lives.
struct current_directory {
  current_directory() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path = std::wstring(base) + L"tidy_paths-search-" +
           std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path.c_str(), nullptr);
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(path.c_str());
  }
  ~current_directory() {
    SetCurrentDirectoryW(before);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*.txt").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((path + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
  }
  std::wstring path;
  wchar_t before[MAX_PATH];
};

TEST(DirectorySearch, YieldsEachFileOnceWhereverTheHeapLies) {
  current_directory dir;
  std::map<std::string, int> expected;
  for (int i = 0; i < 5; ++i) {
    std::string name = "file" + std::to_string(i) + ".txt";
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    CloseHandle(file);
    expected[name] = 1;
  }
  start_game_library();
  leave_the_heap_no_room_below_high();
  WIN32_FIND_DATAW found;
  HANDLE probe = FindFirstFileW(L"*.txt", &found);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(is_high(probe)) << "the search handle still lies below "
                              << (high >> 30) << " GB: " << probe;
  FindClose(probe);
  std::map<std::string, int> seen;
  struct al_ffblk record;
  errno = 0;
  for (int found = al_findfirst("*.txt", &record, FA_ARCH); found == 0;
       found = al_findnext(&record)) {
    ++seen[record.name];
  }
  EXPECT_EQ(errno, ENOENT);
  al_findclose(&record);
  EXPECT_EQ(seen, expected);
}

}  // namespace
