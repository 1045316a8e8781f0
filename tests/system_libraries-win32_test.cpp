// The layer that binds the game library's DirectX and multimedia imports,
// called as the library calls it, under Wine, which has all three DLLs:
// each function through the layer gives what the system DLL's own gives
// for the same arguments, its pointer then holds the system's address,
// and a function that no DLL has returns its failure value. On 32-bit x86
// every one of them, found or not, removes its arguments from the stack.
//
// The layer is compiled here with two more imports: a function that no
// DLL has, and one whose every argument, four in registers and two on the
// stack on x86-64, shows in what it returns and writes; the program links
// the same source without them.
#define TIDY_PATHS_EXTRA_IMPORTS(X)                            \
  X(33, L"winmm.dll", tidyPathsNoSuchFunction, 12, 0x80004005) \
  X(34, L"kernel32.dll", LCMapStringW, 24, 0)
#include "system_libraries-win32.cpp"

#include <ddraw.h>
#include <dsound.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" HRESULT WINAPI tidyPathsNoSuchFunction(unsigned, unsigned, unsigned);

// The import pointers, by their linker names.
#if defined(__i386__)
#define IMPORT_POINTER(name, bytes) asm("__imp__" #name "@" #bytes)
#else
#define IMPORT_POINTER(name, bytes) asm("__imp_" #name)
#endif
extern void* time_get_time_pointer IMPORT_POINTER(timeGetTime, 0);
extern void* joy_get_dev_caps_pointer IMPORT_POINTER(joyGetDevCapsA, 12);
#if defined(__i386__)
// The plain name, which jumps through the pointer: how the library calls
// DirectDraw and DirectSound.
extern "C" char joy_get_dev_caps_jump[] asm("_joyGetDevCapsA@12");
#endif
extern void* no_such_function_pointer IMPORT_POINTER(tidyPathsNoSuchFunction,
                                                     12);

#if defined(__i386__)
// Calls `function` with three arguments of four bytes, as stdcall does,
// and returns by how many bytes the stack pointer is off after it: 0 when
// the function removed its arguments, 12 when it left them.
extern "C" int stack_left_by_call(void* function, unsigned a, unsigned b,
                                  unsigned c);
// At entry: return address, function, a, b, c. After saving esi each
// argument is 20 bytes up, and stays so as the one before it is pushed.
asm(".text\n"
    "_stack_left_by_call:\n"
    "  pushl %esi\n"
    "  movl %esp, %esi\n"
    "  pushl 20(%esp)\n"
    "  pushl 20(%esp)\n"
    "  pushl 20(%esp)\n"
    "  movl 20(%esp), %eax\n"
    "  call *%eax\n"
    "  movl %esi, %eax\n"
    "  subl %esp, %eax\n"
    "  movl %esi, %esp\n"
    "  popl %esi\n"
    "  ret\n");
#endif

namespace {

// The system DLL's own function, to compare with.
template <class function>
function system_own(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryExW(library, nullptr, 0);
  EXPECT_NE(module, nullptr);
  return reinterpret_cast<function>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <class function>
function winmm(const char* name) {
  return system_own<function>(L"winmm.dll", name);
}

// Calls a multimedia function through the layer and the system DLL's own
// with the same arguments, and compares what they return.
#define EXPECT_AS_THE_SYSTEM(name, ...) \
  EXPECT_EQ(name(__VA_ARGS__), winmm<decltype(&name)>(#name)(__VA_ARGS__))

// Reads a device's volume both ways, then sets it to what it is.
#define EXPECT_VOLUME_AS_THE_SYSTEM(get, set, device)        \
  do {                                                       \
    DWORD ours = 0, system = 0;                              \
    EXPECT_EQ(get(device, &ours),                            \
              winmm<decltype(&get)>(#get)(device, &system)); \
    EXPECT_EQ(ours, system);                                 \
    EXPECT_AS_THE_SYSTEM(set, device, system);               \
  } while (false)

TEST(SystemLibraries, TimeComesFromTheSystemAndThePointerIsBound) {
  using time_function = DWORD(WINAPI*)();
  auto theirs = winmm<time_function>("timeGetTime");
  ASSERT_NE(theirs, nullptr);
  DWORD ours = timeGetTime();
  DWORD system = theirs();
  EXPECT_LT(system - ours, 1000u);
  EXPECT_EQ(time_get_time_pointer, reinterpret_cast<void*>(theirs));
}

// Asks for a device's capabilities both ways: the same answer, and the
// same bytes written.
template <class capabilities>
void expect_capabilities_as_the_system(MMRESULT(WINAPI* ours)(UINT_PTR,
                                                              capabilities*,
                                                              UINT),
                                       const char* name, UINT device) {
  capabilities mine{}, theirs{};
  EXPECT_EQ(ours(device, &mine, sizeof mine),
            winmm<decltype(ours)>(name)(device, &theirs, sizeof theirs));
  EXPECT_EQ(std::memcmp(&mine, &theirs, sizeof mine), 0);
}

TEST(SystemLibraries, CountsAndCapabilitiesAreTheSystems) {
  EXPECT_AS_THE_SYSTEM(joyGetNumDevs);
  EXPECT_AS_THE_SYSTEM(midiInGetNumDevs);
  EXPECT_AS_THE_SYSTEM(midiOutGetNumDevs);

  // Device 0, which may or may not exist, and one that cannot.
  for (UINT device : {0u, 0xfffeu}) {
    SCOPED_TRACE(device);
    expect_capabilities_as_the_system(joyGetDevCapsA, "joyGetDevCapsA", device);
    JOYINFOEX position_ours{}, position_system{};
    position_ours.dwSize = position_system.dwSize = sizeof position_ours;
    position_ours.dwFlags = position_system.dwFlags = JOY_RETURNALL;
    EXPECT_EQ(
        joyGetPosEx(device, &position_ours),
        winmm<decltype(&joyGetPosEx)>("joyGetPosEx")(device, &position_system));
    expect_capabilities_as_the_system(midiInGetDevCapsA, "midiInGetDevCapsA",
                                      device);
    expect_capabilities_as_the_system(midiOutGetDevCapsA, "midiOutGetDevCapsA",
                                      device);
  }
}

// Opening a device that cannot exist, and asking whether a format could
// be played: waveOutOpen's flag is its sixth argument, which x86-64
// passes on the stack, past the layer's stub.
TEST(SystemLibraries, OpeningGivesTheSystemsAnswer) {
  const UINT no_device = 0xfffe;
  HMIDIIN midi_in = nullptr;
  EXPECT_EQ(midiInOpen(&midi_in, no_device, 0, 0, CALLBACK_NULL),
            winmm<decltype(&midiInOpen)>("midiInOpen")(&midi_in, no_device, 0,
                                                       0, CALLBACK_NULL));
  HMIDIOUT midi_out = nullptr;
  EXPECT_EQ(midiOutOpen(&midi_out, no_device, 0, 0, CALLBACK_NULL),
            winmm<decltype(&midiOutOpen)>("midiOutOpen")(&midi_out, no_device,
                                                         0, 0, CALLBACK_NULL));
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 44100;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 44100 * 4;
  EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &format, 0, 0, WAVE_FORMAT_QUERY),
            winmm<decltype(&waveOutOpen)>("waveOutOpen")(
                nullptr, WAVE_MAPPER, &format, 0, 0, WAVE_FORMAT_QUERY));
}

// What takes an open device, given none: each refuses the handle as the
// system's own does.
TEST(SystemLibraries, FunctionsOfAnOpenDeviceRefuseNoneAsTheSystemDoes) {
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  HWAVEOUT wave = nullptr;
  EXPECT_AS_THE_SYSTEM(midiInClose, in);
  EXPECT_AS_THE_SYSTEM(midiInReset, in);
  EXPECT_AS_THE_SYSTEM(midiInStart, in);
  EXPECT_AS_THE_SYSTEM(midiInStop, in);
  EXPECT_AS_THE_SYSTEM(midiOutClose, out);
  EXPECT_AS_THE_SYSTEM(midiOutReset, out);
  EXPECT_AS_THE_SYSTEM(midiOutShortMsg, out, 0x90);
  EXPECT_VOLUME_AS_THE_SYSTEM(midiOutGetVolume, midiOutSetVolume, out);
  EXPECT_VOLUME_AS_THE_SYSTEM(waveOutGetVolume, waveOutSetVolume, wave);
  EXPECT_AS_THE_SYSTEM(waveOutClose, wave);
  EXPECT_AS_THE_SYSTEM(waveOutPause, wave);
  EXPECT_AS_THE_SYSTEM(waveOutReset, wave);
  EXPECT_AS_THE_SYSTEM(waveOutRestart, wave);
  MMTIME time{};
  time.wType = TIME_BYTES;
  EXPECT_AS_THE_SYSTEM(waveOutGetPosition, wave, &time, sizeof time);
  char samples[16] = {};
  WAVEHDR header{};
  header.lpData = samples;
  header.dwBufferLength = sizeof samples;
  EXPECT_AS_THE_SYSTEM(waveOutPrepareHeader, wave, &header, sizeof header);
  EXPECT_AS_THE_SYSTEM(waveOutWrite, wave, &header, sizeof header);
  EXPECT_AS_THE_SYSTEM(waveOutUnprepareHeader, wave, &header, sizeof header);
}

BOOL CALLBACK count(LPGUID, LPCSTR, LPCSTR, LPVOID context) {
  ++*static_cast<int*>(context);
  return TRUE;
}

template <class object>
void release(object* created) {
  if (created != nullptr)
    created->Release();
}

// Creates an object through the layer and through the system DLL's own
// function: the same result, and an object from both or from neither.
template <class object, class creator>
void expect_created_as_the_system(creator ours, const wchar_t* library,
                                  const char* name) {
  object* mine = nullptr;
  object* theirs = nullptr;
  EXPECT_EQ(ours(nullptr, &mine, nullptr),
            system_own<creator>(library, name)(nullptr, &theirs, nullptr));
  EXPECT_EQ(mine != nullptr, theirs != nullptr);
  release(mine);
  release(theirs);
}

TEST(SystemLibraries, DirectXCreatesAsTheSystemDoes) {
  expect_created_as_the_system<IDirectDraw>(&DirectDrawCreate, L"ddraw.dll",
                                            "DirectDrawCreate");
  expect_created_as_the_system<IDirectSound>(&DirectSoundCreate, L"dsound.dll",
                                             "DirectSoundCreate");
  int seen_ours = 0, seen_system = 0;
  EXPECT_EQ(DirectSoundEnumerateA(count, &seen_ours),
            system_own<decltype(&DirectSoundEnumerateA)>(
                L"dsound.dll", "DirectSoundEnumerateA")(count, &seen_system));
  EXPECT_EQ(seen_ours, seen_system);
}

// Through the resolving stub, then straight: each argument reaches the
// function as it was given.
TEST(SystemLibraries, EveryArgumentReachesTheFunction) {
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    wchar_t upper[8] = {};
    EXPECT_EQ(
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"abcd", 3, upper, 8),
        3);
    EXPECT_EQ(std::wstring(upper), L"ABC");
    // No room given: the size it needs, and nothing written.
    wchar_t none[8] = {};
    EXPECT_EQ(
        LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, L"XYZ", -1, none, 0),
        4);
    EXPECT_EQ(none[0], L'\0');
  }
}

TEST(SystemLibraries, AFunctionThatNoLibraryHasFailsAsItsValueSays) {
  // The first call resolves, the second goes straight to the stand-in.
  EXPECT_EQ(tidyPathsNoSuchFunction(1, 2, 3), static_cast<HRESULT>(0x80004005));
  EXPECT_EQ(tidyPathsNoSuchFunction(1, 2, 3), static_cast<HRESULT>(0x80004005));
  EXPECT_NE(no_such_function_pointer, nullptr);
}

#if defined(__i386__)
// stdcall: the function removes its arguments. A stub that left them, or
// removed too many, would move the caller's stack under it.
TEST(SystemLibraries, EveryPathRemovesItsArgumentsFromTheStack) {
  JOYCAPSA caps;
  void* found = joy_get_dev_caps_jump;
  // The resolving stub, then the system's function itself.
  EXPECT_EQ(stack_left_by_call(found, 0xfffe, reinterpret_cast<unsigned>(&caps),
                               sizeof caps),
            0);
  EXPECT_EQ(joy_get_dev_caps_pointer,
            reinterpret_cast<void*>(
                winmm<decltype(&joyGetDevCapsA)>("joyGetDevCapsA")));
  EXPECT_EQ(stack_left_by_call(found, 0xfffe, reinterpret_cast<unsigned>(&caps),
                               sizeof caps),
            0);
  void* missing = reinterpret_cast<void*>(&tidyPathsNoSuchFunction);
  EXPECT_EQ(stack_left_by_call(missing, 1, 2, 3), 0);
  EXPECT_EQ(stack_left_by_call(missing, 1, 2, 3), 0);
}
#endif

// What the search is limited with: the system directory alone where the
// system has SetDefaultDllDirectories, else, and where that fails, the
// current directory taken out of it. Wine keeps the current directory for
// an empty string, which Windows documents to remove it, so the choice is
// tested here with recording stand-ins.
std::vector<std::string> limiting_calls;
BOOL WINAPI default_directories_set(DWORD flags) {
  limiting_calls.push_back("default " + std::to_string(flags));
  return TRUE;
}
BOOL WINAPI default_directories_refused(DWORD flags) {
  limiting_calls.push_back("default " + std::to_string(flags));
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
BOOL WINAPI dll_directory_set(LPCWSTR directory) {
  limiting_calls.push_back(directory == nullptr  ? "directory null"
                           : *directory == L'\0' ? "directory empty"
                                                 : "directory other");
  return TRUE;
}

TEST(SystemLibraries, WithoutDefaultDirectoriesTheCurrentDirectoryLeaves) {
  const std::string system32 =
      "default " + std::to_string(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const struct {
    set_default_directories set;
    std::vector<std::string> calls;
  } cases[] = {
      {default_directories_set, {system32}},
      {nullptr, {"directory empty"}},
      {default_directories_refused, {system32, "directory empty"}},
  };
  for (const auto& c : cases) {
    limiting_calls.clear();
    limit_library_search(c.set, dll_directory_set);
    EXPECT_EQ(limiting_calls, c.calls);
  }
}

}  // namespace
