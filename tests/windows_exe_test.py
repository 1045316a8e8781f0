#!/usr/bin/python3
"""What can be checked of the Windows programs without running them: for
the 32-bit and the 64-bit tidy_paths.exe, its processor, the DLLs it
imports, its manifest and version resources, the layout of the zip that
users unpack, and the notices in it that the libraries linked in require.

usage: windows_exe_test.py WINDOWS_BUILD_DIR (holding win32/ and win64/)
"""
import fnmatch
import os
import re
import subprocess
import sys
import unittest
import zipfile

import pefile

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build-windows"
# Each program's folder in the build, and the machine its header names.
PROGRAMS = {"win32": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "win64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}
# The processor that each program's manifest names for its assembly.
MANIFEST_PROCESSORS = {"win32": "x86", "win64": "amd64"}

# The DLLs that Windows always loads from its system directory, whatever
# the search order (HKLM\...\Session Manager\KnownDLLs), and the C run
# time, which is one on every version since Windows XP.
KNOWN_DLLS = {"advapi32.dll", "comdlg32.dll", "gdi32.dll", "kernel32.dll",
              "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll",
              "user32.dll"}

RT_MANIFEST = 24
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020

# The system functions that the programs import, reviewed against what
# Microsoft documents as each one's minimum Windows: the few that came
# with Vista are named with it, every other one Windows XP already has.
# The C run time (msvcrt.dll) is MinGW-w64's, which is built for XP, and
# the library's window and drawing functions (user32.dll, gdi32.dll) are
# all older than Windows 2000. A
# new import fails the test until it is reviewed and added here, so that
# the programs go on starting on every Windows that the README names.
VISTA_IMPORTS = {"FindFirstStreamW", "FindNextStreamW",
                 "GetFileInformationByHandleEx", "GetTickCount64",
                 "SetFileInformationByHandle"}
XP_IMPORTS = set("""
AddVectoredExceptionHandler CloseHandle CopyFileW CreateEventA CreateFileW
CreateSemaphoreA DeleteCriticalSection DeleteFileW DuplicateHandle
EnterCriticalSection FindClose FindFirstFileW FindNextFileW FlushFileBuffers
FormatMessageA FormatMessageW FreeLibrary GetCommandLineA GetConsoleMode
GetConsoleOutputCP GetConsoleProcessList GetCurrentProcess
GetCurrentProcessId GetCurrentThread GetCurrentThreadId GetFileAttributesW
GetFileInformationByHandle
GetFileType GetFullPathNameW GetHandleInformation GetLastError
GetLogicalDrives GetModuleFileNameA GetModuleHandleA GetModuleHandleW
GetProcAddress GetProcessAffinityMask GetStartupInfoA GetStdHandle
GetSystemDirectoryW GetSystemTimeAsFileTime GetTempPathA GetThreadContext
GetThreadPriority GetTickCount GetVersion GetVersionExA
InitializeCriticalSection IsDBCSLeadByteEx IsDebuggerPresent
LeaveCriticalSection LoadLibraryA LoadLibraryExW LoadLibraryW LocalFree
MoveFileExW MultiByteToWideChar OpenProcess OutputDebugStringA PulseEvent
QueryPerformanceCounter QueryPerformanceFrequency RaiseException ReadFile
ReleaseSemaphore RemoveVectoredExceptionHandler ResetEvent ResumeThread
RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind
SetDllDirectoryW SetEvent SetFileAttributesW SetFilePointerEx SetLastError
SetProcessAffinityMask SetThreadContext SetThreadPriority
SetUnhandledExceptionFilter Sleep SuspendThread TlsAlloc TlsGetValue
TlsSetValue TryEnterCriticalSection VirtualProtect VirtualQuery
WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte
WriteConsoleW WriteFile __C_specific_handler lstrcatW lstrlenW
GetAce GetSecurityDescriptorControl GetSecurityDescriptorDacl GetSecurityInfo
SetSecurityInfo
AdjustTokenPrivileges GetLengthSid IsValidSid LookupPrivilegeValueW
MapGenericMask OpenProcessToken LookupAccountSidW ConvertSidToStringSidW
AddAce InitializeAcl
CoCreateInstance CoInitialize CoUninitialize
CreatePipe CreateProcessW SetHandleInformation
""".split())


# The notice in the zip's doc\ that the licence of the code linked in from
# each Debian package requires: MinGW-w64's run time (ZPL 2.1, and others)
# and winpthreads (MIT), in the package's copyright file. None: the GCC
# Runtime Library Exception lets code compiled with GCC, with libstdc++
# and libgcc linked in, go under any terms, and asks for no notice.
PACKAGE_NOTICES = {
    "mingw-w64-i686-dev": "MINGW-W64-LICENSE.txt",
    "mingw-w64-x86-64-dev": "MINGW-W64-LICENSE.txt",
    "gcc-mingw-w64-i686-posix": None,
    "gcc-mingw-w64-x86-64-posix": None,
    "g++-mingw-w64-i686-posix": None,
    "g++-mingw-w64-x86-64-posix": None,
}
# The same for what the build links in, by the name of the file: Allegro,
# and this program's own code.
BUILT_NOTICES = {
    "liballeg.a": "ALLEGRO-LICENSE.txt",
    "libtidy_paths_core.a": "COPYING.txt",
    "objects.a": "COPYING.txt",
    "system_libraries-win32.cpp.obj": "COPYING.txt",
}


def linked_files(link_map, build):
    """The archives of which the link map shows members linked in, and
    the object files it loaded, each as a normalised path."""
    linked = set()
    with open(link_map, encoding="utf-8", errors="replace") as lines:
        included = False
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("Archive member included"):
                included = True
            elif line.startswith(("Discarded input sections",
                                  "Allocating common symbols",
                                  "Memory Configuration")):
                included = False
            elif included and line and not line[0].isspace():
                match = re.match(r"(.+?\.a)\(", line)
                if match:
                    linked.add(match.group(1))
            elif line.startswith("LOAD ") and line.endswith((".o", ".obj")):
                linked.add(line[len("LOAD "):])
    return {os.path.normpath(os.path.join(os.path.abspath(build), path))
            for path in linked}


def required_notices(link_map, build):
    """The notice that each linked file calls for, or None, by file."""
    notices = {}
    system = sorted(path for path in linked_files(link_map, build)
                    if not path.startswith(os.path.abspath(build) + "/"))
    owners = subprocess.run(["dpkg", "-S", *system], capture_output=True,
                            text=True, check=True).stdout
    for line in owners.splitlines():
        package, path = line.split(": ", 1)
        if package not in PACKAGE_NOTICES:
            raise AssertionError(f"no notice decided for {path} of {package}")
        notices[path] = PACKAGE_NOTICES[package]
    for path in linked_files(link_map, build) - set(system):
        name = os.path.basename(path)
        if name not in BUILT_NOTICES:
            raise AssertionError(f"no notice decided for {path}")
        notices[path] = BUILT_NOTICES[name]
    return notices


def project_version():
    with open("CMakeLists.txt", encoding="utf-8") as cmake:
        return re.search(r"project\(tidy_paths VERSION (\S+)",
                         cmake.read()).group(1)


class Executable:
    program = None

    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(f"{BUILD}/{cls.program}/tidy_paths.exe")

    def test_is_built_for_its_processor(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, PROGRAMS[self.program])

    def test_imports_only_known_dlls(self):
        imported = {entry.dll.decode().lower()
                    for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertLessEqual(imported, KNOWN_DLLS)
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"))

    def test_imports_only_functions_of_the_windows_it_names(self):
        imported = {entry.name.decode()
                    for dll in self.pe.DIRECTORY_ENTRY_IMPORT
                    if dll.dll.decode().lower() not in {"msvcrt.dll",
                                                        "user32.dll",
                                                        "gdi32.dll"}
                    for entry in dll.imports if entry.name}
        self.assertEqual(imported - XP_IMPORTS - VISTA_IMPORTS, set())

    def test_may_use_all_the_address_space_it_can_have(self):
        self.assertTrue(self.pe.FILE_HEADER.Characteristics &
                        IMAGE_FILE_LARGE_ADDRESS_AWARE)

    def manifest(self):
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if kind.id != RT_MANIFEST:
                continue
            data = kind.directory.entries[0].directory.entries[0].data
            return self.pe.get_data(data.struct.OffsetToData,
                                    data.struct.Size).decode("utf-8")
        self.fail("no manifest")

    def test_manifest_runs_as_the_user_on_every_supported_windows(self):
        manifest = self.manifest()
        self.assertIn('processorArchitecture="'
                      f'{MANIFEST_PROCESSORS[self.program]}"', manifest)
        self.assertRegex(manifest,
                         r'<requestedExecutionLevel level="asInvoker" '
                         r'uiAccess="false"/>')
        for refused in ("requireAdministrator", "highestAvailable",
                        'uiAccess="true"'):
            self.assertNotIn(refused, manifest)
        for windows in ("e2011457-1546-43c5-a5fe-008deee3d3f0",   # Vista
                        "35138b9a-5d96-4fbd-8e2d-a2440225f93a",   # 7
                        "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",   # 8
                        "1f676c76-80e1-4239-95bb-83d0f6d0da78",   # 8.1
                        "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):  # 10, 11
            self.assertIn(f'<supportedOS Id="{{{windows}}}"/>', manifest)

    def test_version_is_the_projects(self):
        version = project_version()
        strings = {}
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode()
                                    for k, v in table.entries.items()})
        self.assertEqual(strings.get("FileVersion"), version)
        self.assertEqual(strings.get("ProductVersion"), version)
        self.assertEqual(strings.get("ProductName"), "tidy_paths")
        self.assertTrue(strings.get("FileDescription"))
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = [int(n) for n in version.split(".")]
        self.assertEqual([fixed.FileVersionMS >> 16,
                          fixed.FileVersionMS & 0xFFFF,
                          fixed.FileVersionLS >> 16], numbers)


    def test_the_programs_folder_in_the_zip_holds_no_text_file(self):
        version = project_version()
        with zipfile.ZipFile(f"{BUILD}/{self.program}/"
                             f"tidy_paths-{version}-{self.program}.zip") as archive:
            names = archive.namelist()
            top = f"tidy_paths-{version}/"
            self.assertIn(top + "tidy_paths.exe", names)
            self.assertIn(top + "doc/README.txt", names)
            beside = [name for name in names
                      if name.startswith(top) and "/" not in name[len(top):]]
            # Windows matches without regard to case.
            self.assertEqual(
                [name for name in beside
                 if fnmatch.fnmatch(name.lower(), "*.txt")], [])
            readme = archive.read(top + "doc/README.txt").decode("utf-8")
            self.assertIn("\r\n", readme)
            self.assertNotIn("make test", readme)
            # The build writes the version into it.
            self.assertIn(f"tidy_paths-{version}-{self.program}.zip", readme)
            self.assertNotIn("@PROJECT_VERSION@", readme)

    def test_the_zip_carries_every_notice_that_the_linked_code_requires(self):
        build = f"{BUILD}/{self.program}"
        notices = required_notices(f"{build}/tidy_paths.map", build)
        # The libraries that are known to be linked in, their notices
        # among them.
        names = {os.path.basename(path) for path in notices}
        self.assertLessEqual({"liballeg.a", "libstdc++.a", "libmingwex.a"},
                             names)
        self.assertTrue(names & {"libpthread.a", "libwinpthread.a"}, names)
        version = project_version()
        top = f"tidy_paths-{version}/doc/"
        with zipfile.ZipFile(f"{build}/tidy_paths-{version}-"
                             f"{self.program}.zip") as archive:
            members = set(archive.namelist())
            copying = archive.read(top + "COPYING.txt").decode("utf-8")
        for path, notice in sorted(notices.items()):
            if notice:
                self.assertIn(top + notice, members, path)
                # The program's copyright names each of them.
                if notice != "COPYING.txt":
                    self.assertIn(notice, copying)


class Win32(Executable, unittest.TestCase):
    program = "win32"


class Win64(Executable, unittest.TestCase):
    program = "win64"


if __name__ == "__main__":
    unittest.main(verbosity=2)
