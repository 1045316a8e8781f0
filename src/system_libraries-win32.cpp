// The functions that the game library imports from DLLs outside the
// system's known DLLs (ddraw, dsound, winmm), defined here so that the
// program's import table names none of them: each is loaded on its first
// call, from the system directory only, and its address replaces the
// resolving stub, so later calls go straight to it.
//
// The library calls DirectDraw and DirectSound by their plain names and
// the multimedia functions through import pointers: on 32-bit x86 the
// stdcall names _name@bytes and __imp__name@bytes, on x86-64 plain name
// and __imp_name. Both are defined here. Each pointer starts at a stub
// that asks resolve_system_import for the real address and jumps to it
// with the caller's arguments untouched; a function that cannot be had
// returns its failure value (and on 32-bit x86 removes its arguments, as
// stdcall wants; on x86-64 the caller removes them).
#include "system_libraries.h"

#include <windows.h>

#include <cstdint>

namespace {

// clang-format off: one import a line, and the stubs' lines of assembly.
// index, DLL, name, bytes of arguments, value returned when unavailable
// (E_FAIL for DirectX, MMSYSERR_ERROR or no devices for winmm).
#define TIDY_PATHS_SYSTEM_IMPORTS(X)                        \
  X(0, L"ddraw.dll", DirectDrawCreate, 12, 0x80004005)      \
  X(1, L"dsound.dll", DirectSoundCreate, 12, 0x80004005)    \
  X(2, L"dsound.dll", DirectSoundEnumerateA, 8, 0x80004005) \
  X(3, L"winmm.dll", joyGetDevCapsA, 12, 1)                 \
  X(4, L"winmm.dll", joyGetNumDevs, 0, 0)                   \
  X(5, L"winmm.dll", joyGetPosEx, 8, 1)                     \
  X(6, L"winmm.dll", midiInClose, 4, 1)                     \
  X(7, L"winmm.dll", midiInGetDevCapsA, 12, 1)              \
  X(8, L"winmm.dll", midiInGetNumDevs, 0, 0)                \
  X(9, L"winmm.dll", midiInOpen, 20, 1)                     \
  X(10, L"winmm.dll", midiInReset, 4, 1)                    \
  X(11, L"winmm.dll", midiInStart, 4, 1)                    \
  X(12, L"winmm.dll", midiInStop, 4, 1)                     \
  X(13, L"winmm.dll", midiOutClose, 4, 1)                   \
  X(14, L"winmm.dll", midiOutGetDevCapsA, 12, 1)            \
  X(15, L"winmm.dll", midiOutGetNumDevs, 0, 0)              \
  X(16, L"winmm.dll", midiOutGetVolume, 8, 1)               \
  X(17, L"winmm.dll", midiOutOpen, 20, 1)                   \
  X(18, L"winmm.dll", midiOutReset, 4, 1)                   \
  X(19, L"winmm.dll", midiOutSetVolume, 8, 1)               \
  X(20, L"winmm.dll", midiOutShortMsg, 8, 1)                \
  X(21, L"winmm.dll", timeGetTime, 0, 0)                    \
  X(22, L"winmm.dll", waveOutClose, 4, 1)                   \
  X(23, L"winmm.dll", waveOutGetPosition, 12, 1)            \
  X(24, L"winmm.dll", waveOutGetVolume, 8, 1)               \
  X(25, L"winmm.dll", waveOutOpen, 24, 1)                   \
  X(26, L"winmm.dll", waveOutPause, 4, 1)                   \
  X(27, L"winmm.dll", waveOutPrepareHeader, 12, 1)          \
  X(28, L"winmm.dll", waveOutReset, 4, 1)                   \
  X(29, L"winmm.dll", waveOutRestart, 4, 1)                 \
  X(30, L"winmm.dll", waveOutSetVolume, 8, 1)               \
  X(31, L"winmm.dll", waveOutUnprepareHeader, 12, 1)        \
  X(32, L"winmm.dll", waveOutWrite, 12, 1)

// A test adds imports of its own: a function that no DLL has, to call
// the path that stands in for it, and one whose arguments all show.
#ifndef TIDY_PATHS_EXTRA_IMPORTS
#define TIDY_PATHS_EXTRA_IMPORTS(X)
#endif

struct system_import {
  const wchar_t* library;
  const char* name;
};

#define TIDY_PATHS_IMPORT_ENTRY(index, library, name, bytes, failure) \
  {library, #name},
constexpr system_import system_imports[] = {TIDY_PATHS_SYSTEM_IMPORTS(
    TIDY_PATHS_IMPORT_ENTRY) TIDY_PATHS_EXTRA_IMPORTS(TIDY_PATHS_IMPORT_ENTRY)};

// For each import: its pointer, starting at its resolving stub; the
// plain name, which jumps through the pointer; the stub; and what runs
// in the function's place when it cannot be had.
#if defined(__i386__)
#define TIDY_PATHS_IMPORT_STUBS(index, library, name, bytes, failure)     \
  asm(".data\n"                                                           \
      ".globl \"__imp__" #name "@" #bytes                                 \
      "\"\n"                                                              \
      ".p2align 2\n"                                                      \
      "\"__imp__" #name "@" #bytes "\": .long tidy_paths_resolve_" #index \
      "\n"                                                                \
      ".text\n"                                                           \
      ".globl \"_" #name "@" #bytes                                       \
      "\"\n"                                                              \
      "\"_" #name "@" #bytes "\": jmp *\"__imp__" #name "@" #bytes        \
      "\"\n"                                                              \
      "tidy_paths_resolve_" #index                                        \
      ":\n"                                                               \
      "  pushl $tidy_paths_missing_" #index                               \
      "\n"                                                                \
      "  pushl $\"__imp__" #name "@" #bytes                               \
      "\"\n"                                                              \
      "  pushl $" #index                                                  \
      "\n"                                                                \
      "  call _resolve_system_import\n"                                   \
      "  addl $12, %esp\n"                                                \
      "  jmp *%eax\n"                                                     \
      "tidy_paths_missing_" #index                                        \
      ":\n"                                                               \
      "  movl $" #failure                                                 \
      ", %eax\n"                                                          \
      "  ret $" #bytes "\n");
#elif defined(__x86_64__)
// The first four arguments come in rcx, rdx, r8 and r9 (none of these
// functions takes a floating-point one), the rest on the stack above the
// return address, where the stub leaves them. It saves the four, and
// gives the call 32 bytes of shadow space with rsp aligned to 16: at
// entry rsp is 8 past a multiple of 16, and 4 pushes and 40 bytes make
// it one again.
#define TIDY_PATHS_IMPORT_STUBS(index, library, name, bytes, failure) \
  asm(".data\n"                                                       \
      ".globl __imp_" #name                                           \
      "\n"                                                            \
      ".p2align 3\n"                                                  \
      "__imp_" #name ": .quad tidy_paths_resolve_" #index             \
      "\n"                                                            \
      ".text\n"                                                       \
      ".globl " #name "\n" #name ": jmp *__imp_" #name                \
      "(%rip)\n"                                                      \
      "tidy_paths_resolve_" #index                                    \
      ":\n"                                                           \
      "  pushq %rcx\n"                                                \
      "  pushq %rdx\n"                                                \
      "  pushq %r8\n"                                                 \
      "  pushq %r9\n"                                                 \
      "  subq $40, %rsp\n"                                            \
      "  movl $" #index                                               \
      ", %ecx\n"                                                      \
      "  leaq __imp_" #name                                           \
      "(%rip), %rdx\n"                                                \
      "  leaq tidy_paths_missing_" #index                             \
      "(%rip), %r8\n"                                                 \
      "  call resolve_system_import\n"                                \
      "  addq $40, %rsp\n"                                            \
      "  popq %r9\n"                                                  \
      "  popq %r8\n"                                                  \
      "  popq %rdx\n"                                                 \
      "  popq %rcx\n"                                                 \
      "  jmp *%rax\n"                                                 \
      "tidy_paths_missing_" #index                                    \
      ":\n"                                                           \
      "  movl $" #failure                                             \
      ", %eax\n"                                                      \
      "  ret\n");
#else
#error "the system imports' stubs are written for x86 and x86-64 only"
#endif
TIDY_PATHS_SYSTEM_IMPORTS(TIDY_PATHS_IMPORT_STUBS)
TIDY_PATHS_EXTRA_IMPORTS(TIDY_PATHS_IMPORT_STUBS)
// clang-format on

// LOAD_LIBRARY_SEARCH_SYSTEM32 needs Windows 8, or Windows 7 and Vista
// with update KB2533623; without it, the DLL is named by its full path in
// the system directory, and its own imports are looked for beside it.
HMODULE load_system_library(const wchar_t* name) {
  HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER)
    return module;
  wchar_t path[MAX_PATH];
  UINT size = GetSystemDirectoryW(path, MAX_PATH);
  if (size == 0 || size + 1 + lstrlenW(name) >= MAX_PATH)
    return nullptr;
  lstrcatW(path, L"\\");
  lstrcatW(path, name);
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

using set_default_directories = BOOL(WINAPI*)(DWORD);
using set_dll_directory = BOOL(WINAPI*)(LPCWSTR);

// Every later load by name looks in the system directory only, where the
// system has SetDefaultDllDirectories (`set`); without it, the current
// directory at least leaves the search: Windows documents that
// SetDllDirectoryW (`fallback`, XP SP1 and later) with an empty string
// "removes the current directory from the default DLL search order",
// which is where a game's data, and what someone planted there, lie.
void limit_library_search(set_default_directories set,
                          set_dll_directory fallback) {
  if (set == nullptr || !set(LOAD_LIBRARY_SEARCH_SYSTEM32))
    fallback(L"");
}

}  // namespace

// Called by the stubs (cdecl): the address to go on to, which it also
// stores in the import's pointer. Two threads that resolve one import at
// once store the same address.
extern "C" void* resolve_system_import(unsigned index, void** pointer,
                                       void* missing) {
  const system_import& wanted = system_imports[index];
  HMODULE module = load_system_library(wanted.library);
  FARPROC found =
      module != nullptr ? GetProcAddress(module, wanted.name) : nullptr;
  void* target = found != nullptr ? reinterpret_cast<void*>(found) : missing;
  *pointer = target;
  return target;
}

void load_libraries_from_system_only() {
  // Looked up, since Windows Vista and 7 have it only with KB2533623.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  limit_library_search(
      reinterpret_cast<set_default_directories>(reinterpret_cast<void*>(
          GetProcAddress(kernel, "SetDefaultDllDirectories"))),
      SetDllDirectoryW);
}
