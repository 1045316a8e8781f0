// A DLL that someone put beside a program: when it is loaded, it leaves a
// file named after itself in the current directory, and does nothing
// else. Built as ddraw.dll, dsound.dll and winmm.dll (PLANTED_NAME).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE marker = CreateFileA("planted-" PLANTED_NAME, GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
    if (marker != INVALID_HANDLE_VALUE)
      CloseHandle(marker);
  }
  return TRUE;
}
