#!/usr/bin/python3
"""What can be checked of the Windows programs without running them: for
the 32-bit and the 64-bit tidy_paths.exe, its processor, the DLLs it
imports, its manifest and version resources, the layout of the zip that
users unpack, the notices in it that the libraries linked in require,
that the zip is made the same twice; and the release's SHA256SUMS.

usage: windows_exe_test.py WINDOWS_BUILD_DIR (holding win32/ and win64/)
"""
import fnmatch
import hashlib
import os
import re
import subprocess
import sys
import tempfile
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
AddVectoredExceptionHandler CloseHandle CommandLineToArgvW CopyFileW CreateEventA
CreateFileW
CreateSemaphoreA DeleteCriticalSection DeleteFileW DuplicateHandle
EnterCriticalSection FindClose FindFirstFileW FindNextFileW FlushFileBuffers
FormatMessageA FormatMessageW FreeLibrary GetCommandLineA GetCommandLineW
GetConsoleMode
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
SetKernelObjectSecurity GetSecurityDescriptorLength DeviceIoControl
CoCreateInstance CoInitialize CoUninitialize
CreatePipe CreateProcessW SetHandleInformation
""".split())


# The licence texts that doc\COPYING.txt in the zip must hold whole, as
# their sources give them, for the code linked in from each Debian
# package: MinGW-w64's run time (ZPL 2.1, and others) and winpthreads
# (MIT and BSD), in the files of its source that say so. None: the GCC
# Runtime Library Exception lets code compiled with GCC, with libstdc++
# and libgcc linked in, go under any terms, and asks for no notice.
MINGW_NOTICES = f"{BUILD}/mingw-notices"
RUNTIME = f"{MINGW_NOTICES}/runtime.txt"
WINPTHREADS = f"{MINGW_NOTICES}/winpthreads.txt"
PACKAGE_NOTICES = {
    "mingw-w64-i686-dev": RUNTIME,
    "mingw-w64-x86-64-dev": RUNTIME,
    "gcc-mingw-w64-i686-posix": None,
    "gcc-mingw-w64-x86-64-posix": None,
    "g++-mingw-w64-i686-posix": None,
    "g++-mingw-w64-x86-64-posix": None,
}
# winpthreads comes in the same package as the run time.
PACKAGE_FILE_NOTICES = {"libwinpthread.a": WINPTHREADS,
                        "libpthread.a": WINPTHREADS}
# The same for what the build links in, by the name of the file: Allegro
# (its licence as the build installed it, beside the library), and this
# program's own code, whose licence is the MIT text of doc/copyright.
ALLEGRO = "allegro/install/license.txt"
OURS = "doc/copyright"
BUILT_NOTICES = {
    "liballeg.a": ALLEGRO,
    "libtidy_paths_core.a": OURS,
    "objects.a": OURS,
    "system_libraries-win32.cpp.obj": OURS,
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
        notices[path] = PACKAGE_FILE_NOTICES.get(os.path.basename(path),
                                                 PACKAGE_NOTICES[package])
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


def zip_name(program):
    return f"tidy_paths-{project_version()}-{program}.zip"


def zip_members(path):
    """Each member's name, time and the SHA-256 of its bytes."""
    with zipfile.ZipFile(path) as archive:
        return [(info.filename, info.date_time,
                 hashlib.sha256(archive.read(info)).hexdigest())
                for info in archive.infolist()]


def licence_text(source, build):
    """The text of a licence as COPYING.txt must hold it: the file as it
    is, or for this program's, the MIT text of its Debian copyright."""
    if source == OURS:
        with open(OURS, encoding="utf-8") as copyright_file:
            paragraph = copyright_file.read().split("License: MIT\n", 1)[1]
        lines = [line[1:] for line in paragraph.splitlines()
                 if line.startswith(" ")]
        return "\n".join("" if line == "." else line for line in lines)
    path = source if os.path.isabs(source) or source.startswith(BUILD) \
        else f"{build}/{source}"
    with open(path, encoding="utf-8") as text:
        return text.read().replace("\r\n", "\n").strip("\n")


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
        # Explorer's Details of the file say which program it is.
        bits = {"win32": "32-bit", "win64": "64-bit"}[self.program]
        self.assertTrue(strings.get("FileDescription", "").endswith(
            f" ({bits})"), strings.get("FileDescription"))
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = [int(n) for n in version.split(".")]
        self.assertEqual([fixed.FileVersionMS >> 16,
                          fixed.FileVersionMS & 0xFFFF,
                          fixed.FileVersionLS >> 16], numbers)


    def test_the_zip_unpacks_to_a_folder_named_for_its_program(self):
        version = project_version()
        with zipfile.ZipFile(f"{BUILD}/{self.program}/"
                             f"{zip_name(self.program)}") as archive:
            names = archive.namelist()
            top = f"tidy_paths-{version}-{self.program}/"
            self.assertEqual([name for name in names
                              if not name.startswith(top)], [])
            self.assertIn(top + "tidy_paths.exe", names)
            self.assertIn(top + "doc/README.txt", names)
            readme = archive.read(top + "doc/README.txt").decode("utf-8")
            self.assertIn("\r\n", readme)
            self.assertNotIn("make test", readme)
            # The build writes the version and the program into it.
            self.assertIn(zip_name(self.program), readme)
            self.assertIn(top.rstrip("/"), readme)
            self.assertNotIn("@", readme)

    def test_beside_the_program_only_a_readme_that_a_run_leaves_alone(self):
        # A run started in the program's folder (a double-click there)
        # rewrites its .txt files (Windows matches without regard to
        # case): the one there, README.txt, must hold nothing that the
        # run changes, no backslash, no slash and no line end but CR LF,
        # and end in one.
        top = f"tidy_paths-{project_version()}-{self.program}/"
        with zipfile.ZipFile(f"{BUILD}/{self.program}/"
                             f"{zip_name(self.program)}") as archive:
            beside = [name for name in archive.namelist()
                      if name.startswith(top) and name != top and
                      "/" not in name[len(top):].rstrip("/")]
            self.assertEqual(
                [name for name in beside
                 if fnmatch.fnmatch(name.lower(), "*.txt")],
                [top + "README.txt"])
            readme = archive.read(top + "README.txt").decode("ascii")
            full = archive.read(top + "doc/README.txt").decode("utf-8")
        self.assertEqual(re.findall(r"[/\\]", readme), [])
        self.assertTrue(readme.endswith("\r\n"))
        self.assertNotRegex(readme, r"[^\r]\n|\r[^\n]")
        # It is the start of the whole README, and says where the rest is.
        first = readme.split("\r\n\r\n\r\nThe rest of this guide")[0]
        self.assertTrue(full.startswith(first), first)
        self.assertIn("README.txt in the doc folder", readme)

    def test_the_zip_carries_every_notice_that_the_linked_code_requires(self):
        build = f"{BUILD}/{self.program}"
        notices = required_notices(f"{build}/tidy_paths.map", build)
        # The libraries that are known to be linked in, their notices
        # among them.
        names = {os.path.basename(path) for path in notices}
        self.assertLessEqual({"liballeg.a", "libstdc++.a", "libmingwex.a"},
                             names)
        self.assertTrue(names & {"libpthread.a", "libwinpthread.a"}, names)
        top = f"tidy_paths-{project_version()}-{self.program}/doc/"
        with zipfile.ZipFile(f"{build}/{zip_name(self.program)}") as archive:
            raw = archive.read(top + "COPYING.txt").decode("utf-8")
        # A plain notice in Windows' line ends, not Debian's format.
        self.assertNotRegex(raw, r"[^\r]\n")
        copying = raw.replace("\r\n", "\n")
        self.assertNotIn("Format:", copying)
        self.assertNotRegex(copying, r"(?m)^ \.$")
        for path, notice in sorted(notices.items()):
            if notice:
                self.assertIn(licence_text(notice, build), copying, path)

    def test_the_zip_is_made_the_same_twice(self):
        # As the build makes it, twice, where the time zone and the umask
        # differ: the same bytes, and the same members as the build's.
        build = f"{BUILD}/{self.program}"
        strip = {"win32": "i686", "win64": "x86_64"}[self.program]
        made = []
        with tempfile.TemporaryDirectory() as scratch:
            for zone, umask in (("UTC", "022"), ("Pacific/Chatham", "077")):
                out = f"{scratch}/{zone.replace('/', '-')}.zip"
                subprocess.run(
                    ["sh", "-c", f"umask {umask} && exec \"$@\"", "sh",
                     "scripts/windows-zip", out, f"{build}/tidy_paths.exe",
                     f"{strip}-w64-mingw32-strip", project_version(),
                     self.program, f"{build}/{ALLEGRO}", MINGW_NOTICES],
                    check=True, env=dict(os.environ, TZ=zone))
                with open(out, "rb") as archive:
                    made.append(archive.read())
                members = zip_members(out)
        self.assertTrue(made[0] == made[1], "the zips differ")
        self.assertEqual(zip_members(f"{build}/{zip_name(self.program)}"),
                         members)


class Release(unittest.TestCase):
    def test_sha256sums_lists_both_zips_as_sha256sum_checks_them(self):
        release = f"{BUILD}/release"
        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"],
                                 cwd=release, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout +
                         checked.stderr)
        self.assertEqual(sorted(checked.stdout.splitlines()),
                         [f"{zip_name(program)}: OK"
                          for program in sorted(PROGRAMS)])
        # One line each in Notepad, which older Windows' shows LF alone
        # as no line end.
        with open(f"{release}/SHA256SUMS", "rb") as sums:
            lines = sums.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]),
                        lines)
        # The zips of the release are those of the builds.
        for program in PROGRAMS:
            with open(f"{BUILD}/{program}/{zip_name(program)}", "rb") as built:
                with open(f"{release}/{zip_name(program)}", "rb") as shipped:
                    self.assertEqual(hashlib.sha256(built.read()).digest(),
                                     hashlib.sha256(shipped.read()).digest())


class Win32(Executable, unittest.TestCase):
    program = "win32"


class Win64(Executable, unittest.TestCase):
    program = "win64"


if __name__ == "__main__":
    unittest.main(verbosity=2)
