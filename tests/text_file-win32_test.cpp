// Loading and saving on Windows, run under Wine: text mode's translation
// done by hand, a Ctrl-Z kept, names outside ASCII, and replacing a file
// without losing it to another program's handle or change.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "saving.h"
#include "security.h"
#include "text_file.h"
#include "text_mode.h"
#include "windows_api.h"

namespace {

std::wstring wide(const std::string& utf8) {
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                 static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                      text.data(), size);
  return text;
}

// A fresh directory in the temporary folder, removed with its files.
struct temp_dir {
  temp_dir() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    for (unsigned n = GetTickCount();; ++n) {
      path = std::string(base) + "tidy_paths-test-" + std::to_string(n);
      if (CreateDirectoryA(path.c_str(), nullptr))
        break;
    }
  }
  ~temp_dir() {
    for (const std::string& name : names())
      DeleteFileW(wide(file(name)).c_str());
    RemoveDirectoryA(path.c_str());
  }
  std::string file(const std::string& name) const { return path + "\\" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(wide(path + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
      return found;
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..")
        continue;
      char utf8[MAX_PATH * 4];
      int size = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, utf8,
                                     sizeof utf8, nullptr, nullptr);
      found.push_back(std::string(utf8, size > 0 ? size - 1 : 0));
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return found;
  }
  std::string path;
};

void write_bytes(const std::string& path, const std::string& bytes) {
  HANDLE file =
      CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
            nullptr);
  CloseHandle(file);
  ASSERT_EQ(written, bytes.size());
}

std::string read_bytes(const std::string& path) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  std::string bytes;
  char block[4096];
  DWORD got = 0;
  while (file != INVALID_HANDLE_VALUE &&
         ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) {
    bytes.append(block, got);
  }
  CloseHandle(file);
  return bytes;
}

// Both steps of saving, for one file loaded just before.
// The loaded file is closed before the batch is completed, as a run does.
int load_and_save(const std::string& path, const std::string& text) {
  save_batch batch;
  int error;
  {
    std::string was;
    loaded_file loaded;
    error = load_text_file(path.c_str(), was, loaded);
    if (error != 0)
      return error;
    error = save_text_file(path.c_str(), text, loaded, batch);
  }
  std::vector<save_failure> failures = complete_saves(batch);
  return error != 0 ? error : failures.empty() ? 0 : failures.front().error;
}

struct load_case {
  std::string on_disk;
  std::string loaded;
  bool writes_back_as_read;
};

TEST(LoadTextFile, ReadsAsTextModeDoesButKeepsEveryOtherByte) {
  temp_dir dir;
  for (const load_case& c : {
           load_case{"a\r\nb\r\n", "a\nb\n", true},
           load_case{"", "", true},
           load_case{"a\nb", "a\nb\n", false},
           load_case{"a\rb\r\n", "a\rb\n", true},
           load_case{"a\r\r\n", "a\r\n", true},
           load_case{"a\r", "a\r\n", false},
           // Text mode would end the file at a Ctrl-Z.
           load_case{"before\x1a"
                     "after\\X\r\n",
                     "before\x1a"
                     "after\\X\n",
                     true},
           load_case{std::string("a\0b\r\n", 5), std::string("a\0b\n", 4),
                     true},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.on_disk));
    write_bytes(dir.file("a.txt"), c.on_disk);
    std::string text = "left over";
    loaded_file loaded;
    ASSERT_EQ(load_text_file(dir.file("a.txt").c_str(), text, loaded), 0);
    EXPECT_EQ(text, c.loaded);
    EXPECT_EQ(holds_loaded_bytes(text, loaded), c.writes_back_as_read);
  }
}

TEST(SaveTextFile, WritesEachLineFeedAsAPairUnderANameInAnyScript) {
  temp_dir dir;
  for (const char* name : {"a.txt", "Caf\xc3\xa9 Men\xc3\xbc.txt",
                           "\xd0\x9f\xd1\x80\xd0\xb8.txt"}) {
    SCOPED_TRACE(name);
    std::string path = dir.file(name);
    write_bytes(path, "A\\B\nC");
    ASSERT_EQ(load_and_save(path, "a/b\nc\n"), 0);
    EXPECT_EQ(read_bytes(path), "a/b\r\nc\r\n");
  }
  EXPECT_EQ(dir.names().size(), 3u);
}

// Where text mode's writing ends its blocks, as offsets in the text: what
// a block holds, less its carriage returns, is what it took.
std::vector<std::size_t> block_ends_of(const std::string& text) {
  std::vector<std::size_t> ends;
  std::size_t taken = 0;
  write_as_text_mode(
      text.data(), text.size(), [&](const char* block, std::size_t size) {
        taken += size - static_cast<std::size_t>(
                            std::count(block, block + size, '\n'));
        ends.push_back(taken);
        return 0;
      });
  return ends;
}

// The translation goes out in blocks: lines longer than one, and line
// feeds just at a block's end, come out whole. A block ends after a piece
// of text taken while it had room, so a line feed put at the last byte of
// that piece moves no end.
TEST(SaveTextFile, WritesLongLinesAndLineFeedsAtEveryBlockEnd) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  const std::size_t block = text_mode_block_size;
  for (std::size_t line :
       {2 * block + block / 4, block - 3, block / 2 - 1, std::size_t{97}}) {
    SCOPED_TRACE(line);
    std::string text;
    while (text.size() < 5 * block)
      text += std::string(line, 'x') + "\n";
    std::vector<std::size_t> ends = block_ends_of(text);
    ASSERT_GT(ends.size(), 2u);
    for (std::size_t end : ends)
      text[end - 1] = '\n';
    ASSERT_EQ(block_ends_of(text), ends);
    std::string on_disk;
    for (char c : text)
      on_disk += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_bytes(path, "old\r\n");
    ASSERT_EQ(load_and_save(path, text), 0);
    EXPECT_EQ(read_bytes(path), on_disk);
  }
}

// The attributes that Wine keeps on a Linux file system are those it
// stores itself (hidden, system, read-only in the file's extended
// attributes); it reports ARCHIVE for every regular file, so that one
// proves nothing. HIDDEN and SYSTEM do: a new file has neither.
TEST(SaveTextFile, KeepsTheCreationTimeAndAttributes) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  write_bytes(path, "X\r\n");
  FILETIME long_ago = {0x12345678, 0x01c00000};
  HANDLE file = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(SetFileTime(file, &long_ago, nullptr, nullptr));
  CloseHandle(file);
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), kept));
  ASSERT_EQ(GetFileAttributesW(wide(path).c_str()) & kept, kept);
  auto creation_time = [&path] {
    WIN32_FILE_ATTRIBUTE_DATA data;
    GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data);
    return (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime)
            << 32) |
           data.ftCreationTime.dwLowDateTime;
  };
  // Wine on a Linux file system keeps no creation time of its own.
  bool kept_here =
      creation_time() == ((std::uint64_t{0x01c00000} << 32) | 0x12345678);
  ASSERT_EQ(load_and_save(path, "x\n"), 0);
  EXPECT_EQ(read_bytes(path), "x\r\n");
  EXPECT_EQ(GetFileAttributesW(wide(path).c_str()) &
                ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE),
            kept);
  if (!kept_here)
    GTEST_SKIP() << "this file system keeps no creation time";
  EXPECT_EQ(creation_time(), (std::uint64_t{0x01c00000} << 32) | 0x12345678);
}

// Loads the file at `path`, lets `their_change` change it as another
// program would, then saves our text over it; the failures of the batch.
template <class change_type>
std::vector<save_failure> save_after(const std::string& path,
                                     change_type their_change) {
  save_batch batch;
  {
    std::string text;
    loaded_file loaded;
    EXPECT_EQ(load_text_file(path.c_str(), text, loaded), 0);
    their_change();
    EXPECT_EQ(save_text_file(path.c_str(), "ours\n", loaded, batch), 0);
  }
  return complete_saves(batch);
}

// Another program that replaced the file after loading keeps its change,
// and one that holds it open without letting it be deleted keeps it as
// it was; either way no new file is left behind.
TEST(SaveTextFile, LeavesAFileThatAnotherProgramChangedOrHolds) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  write_bytes(path, "Mine\r\n");
  std::vector<save_failure> failures =
      save_after(path, [&path] { write_bytes(path, "theirs, longer\r\n"); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures.front().error, file_changed_while_converted);
  EXPECT_EQ(read_bytes(path), "theirs, longer\r\n");

  // Held without delete sharing: the file loads, and only its
  // replacement is refused.
  HANDLE held = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  failures = save_after(path, [] {});
  CloseHandle(held);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures.front().error, 0);
  EXPECT_NE(failures.front().error, file_changed_while_converted);
  EXPECT_EQ(read_bytes(path), "theirs, longer\r\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.txt"});
}

// A file made read-only after the search found it is left as it is,
// since Windows replaces no read-only file, and its new file, which took
// its attributes, goes too.
TEST(SaveTextFile, LeavesAFileMadeReadOnlyAndNoNewFile) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  write_bytes(path, "Mine\r\n");
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
  int error = load_and_save(path, "mine\n");
  std::vector<std::string> names = dir.names();
  SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_bytes(path), "Mine\r\n");
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});

  // A new file left read-only, by a rename that failed and a mark that
  // could not be set again, is removed all the same.
  std::string left = dir.file(".tidy_paths-left");
  write_bytes(left, "mine\r\n");
  ASSERT_TRUE(SetFileAttributesW(wide(left).c_str(), FILE_ATTRIBUTE_READONLY));
  staged_file staged;
  staged.temporary = left;
  close_and_unlink(staged);
  SetFileAttributesW(wide(left).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"a.txt"});
}

// A well-known SID, as its bytes; `the_user` stands for the test's own.
const auto the_user = static_cast<WELL_KNOWN_SID_TYPE>(-1);

// The token of this process, as AccessCheck takes it: for impersonation.
HANDLE own_token() {
  static HANDLE token = [] {
    HANDLE process = nullptr;
    HANDLE duplicate = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY,
                     &process);
    DuplicateToken(process, SecurityImpersonation, &duplicate);
    CloseHandle(process);
    return duplicate;
  }();
  return token;
}

sid_bytes well_known(WELL_KNOWN_SID_TYPE type) {
  if (type == the_user) {
    std::vector<char> buffer(1024);
    DWORD size = 0;
    GetTokenInformation(own_token(), TokenUser, buffer.data(),
                        static_cast<DWORD>(buffer.size()), &size);
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    auto* start = static_cast<unsigned char*>(sid);
    return sid_bytes(start, start + GetLengthSid(sid));
  }
  sid_bytes sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  CreateWellKnownSid(type, nullptr, sid.data(), &size);
  sid.resize(size);
  return sid;
}

struct entry {
  bool denied;
  WELL_KNOWN_SID_TYPE who;
  ACCESS_MASK rights;
  BYTE flags;  // INHERITED_ACE, INHERIT_ONLY_ACE, ...
};

// An access list of these entries, in this order.
std::vector<char> access_list(const std::vector<entry>& entries) {
  std::vector<char> buffer(2048);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION);
  for (const entry& e : entries) {
    sid_bytes sid = well_known(e.who);
    if (e.denied) {
      AddAccessDeniedAceEx(acl, ACL_REVISION, e.flags, e.rights, sid.data());
    } else {
      AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.rights, sid.data());
    }
  }
  return buffer;
}

// A file's security descriptor with this list, owned by LocalSystem, so
// that an owner's own rights are not the test's.
struct descriptor {
  explicit descriptor(const std::vector<entry>& entries, bool is_protected)
      : list(access_list(entries)), system(well_known(WinLocalSystemSid)) {
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(list.data()),
                              FALSE);
    SetSecurityDescriptorOwner(&sd, system.data(), FALSE);
    SetSecurityDescriptorGroup(&sd, system.data(), FALSE);
    if (is_protected)
      SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  // What the system grants this process of the file, as AccessCheck says,
  // asked right by right: Wine's answer to MAXIMUM_ALLOWED applies every
  // denial, in whatever order, where Windows takes the entries in order
  // for that too.
  ACCESS_MASK granted() {
    GENERIC_MAPPING file_rights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                   FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ACCESS_MASK all = 0;
    for (ACCESS_MASK right = 1; right != 0 && right <= FILE_ALL_ACCESS;
         right <<= 1) {
      if ((right & FILE_ALL_ACCESS) == 0)
        continue;
      char privileges[256];
      DWORD size = sizeof privileges;
      ACCESS_MASK mask = 0;
      BOOL allowed = FALSE;
      EXPECT_TRUE(AccessCheck(&sd, own_token(), right, &file_rights,
                              reinterpret_cast<PRIVILEGE_SET*>(privileges),
                              &size, &mask, &allowed));
      if (allowed)
        all |= mask;
    }
    return all;
  }
  std::vector<char> list;
  sid_bytes system;
  SECURITY_DESCRIPTOR sd;
};

// Where the new file cannot be given the original's access list, it is
// kept only if the list it was made with grants the same. Wine refuses
// no right to change a list, so the comparison is tested on lists as
// Windows makes them: entries from CREATOR OWNER are given to whoever
// made the file, a file moved from another folder keeps what it inherited
// there, a folder that gives nothing leaves an empty list, and one that
// gives a file only what it inherits loses the file's own entries, which
// come first. Windows evaluates the entries in order, so every answer of
// "the same" is held against what AccessCheck grants this process.
TEST(GrantsSameAccess, OnlyTheSameRightsInTheSameOrder) {
  const BYTE inherited = INHERITED_ACE;
  const entry admins_full = {false, WinBuiltinAdministratorsSid,
                             FILE_ALL_ACCESS, inherited};
  const entry users_read = {false, WinBuiltinUsersSid, FILE_GENERIC_READ,
                            inherited};
  const entry user_writes = {false, the_user, FILE_GENERIC_WRITE, inherited};
  const entry above_denies = {true, WinWorldSid, FILE_GENERIC_WRITE, inherited};
  const struct {
    const char* what;
    std::vector<entry> original;
    std::vector<entry> made;
    bool same;
    bool protected_original = false;
  } cases[] = {
      {"the folder's list, given again",
       {admins_full, users_read},
       {admins_full, users_read},
       true},
      {"entries of other rights in another order",
       {{false, WinWorldSid, FILE_READ_DATA, 0},
        {true, the_user, FILE_WRITE_DATA, 0}},
       {{true, the_user, FILE_WRITE_DATA, 0},
        {false, WinWorldSid, FILE_READ_DATA, 0}},
       true},
      {"grants in another order",
       {{false, WinWorldSid, FILE_GENERIC_READ, 0}, user_writes},
       {user_writes, {false, WinWorldSid, FILE_GENERIC_READ, 0}},
       true},
      {"a denial after it was granted decides nothing",
       {{false, the_user, FILE_GENERIC_WRITE, 0},
        {true, the_user, FILE_GENERIC_WRITE, inherited}},
       {{false, the_user, FILE_GENERIC_WRITE, 0}},
       true},
      {"a deny and a grant of rights in common, in another order",
       {{true, WinWorldSid, FILE_GENERIC_WRITE, 0}, user_writes},
       {user_writes, {true, WinWorldSid, FILE_GENERIC_WRITE, 0}},
       false},
      {"its own denial lost, the inherited entries kept",
       {{true, WinWorldSid, FILE_GENERIC_WRITE, 0}, user_writes, above_denies},
       {user_writes, above_denies},
       false},
      {"inherited or explicit, the same rights",
       {{false, WinWorldSid, FILE_GENERIC_READ, inherited}},
       {{false, WinWorldSid, FILE_GENERIC_READ, 0}},
       true},
      {"generic rights as a file maps them",
       {{false, WinWorldSid, GENERIC_READ, 0}},
       {{false, WinWorldSid, FILE_GENERIC_READ, 0}},
       true},
      {"an entry only for a folder's children counts for nothing",
       {admins_full},
       {admins_full,
        {false, WinWorldSid, FILE_ALL_ACCESS,
         INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
       true},
      {"CREATOR OWNER's entry given to another user",
       {admins_full, {false, WinLocalSystemSid, FILE_ALL_ACCESS, inherited}},
       {admins_full, {false, WinLocalServiceSid, FILE_ALL_ACCESS, inherited}},
       false},
      {"a file moved here keeps its old folder's entries",
       {admins_full, {false, WinWorldSid, FILE_GENERIC_READ, inherited}},
       {admins_full, users_read},
       false},
      {"a folder that gives nothing", {admins_full, users_read}, {}, false},
      {"fewer rights",
       {{false, WinWorldSid, FILE_ALL_ACCESS, 0}},
       {{false, WinWorldSid, FILE_GENERIC_READ, 0}},
       false},
      {"denied, not allowed",
       {{false, WinWorldSid, FILE_GENERIC_READ, 0}},
       {{true, WinWorldSid, FILE_GENERIC_READ, 0}},
       false},
      {"a protected list that comes out inheriting",
       {admins_full, users_read},
       {admins_full, users_read},
       false,
       true},
  };
  for (const auto& c : cases) {
    descriptor original(c.original, c.protected_original);
    descriptor made(c.made, false);
    EXPECT_EQ(keeps_access(&original.sd, &made.sd), c.same) << c.what;
    if (c.same) {
      EXPECT_EQ(original.granted(), made.granted()) << c.what;
    }
  }
  // The case that an order-blind comparison took for the same: the
  // original denies the user what the new file grants.
  descriptor original(
      {{true, WinWorldSid, FILE_GENERIC_WRITE, 0}, user_writes, above_denies},
      false);
  descriptor made({user_writes, above_denies}, false);
  EXPECT_EQ(original.granted() & FILE_WRITE_DATA, 0u);
  EXPECT_EQ(made.granted() & FILE_WRITE_DATA, DWORD{FILE_WRITE_DATA});
  std::vector<char> empty = access_list({});
  EXPECT_TRUE(grants_same_access(nullptr, nullptr));
  EXPECT_FALSE(
      grants_same_access(nullptr, reinterpret_cast<ACL*>(empty.data())));
}

// A security descriptor in the self-relative form that a file system
// gives, from its SDDL. Wine's parser takes "D:NO_ACCESS_CONTROL" for an
// empty list; Windows gives a NULL one, which is made here as Windows
// makes it.
struct sddl_descriptor {
  explicit sddl_descriptor(const wchar_t* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl, SDDL_REVISION_1, &sd, nullptr))
        << "not SDDL";
    if (std::wstring(sddl) == L"D:NO_ACCESS_CONTROL")
      make_null_list();
  }
  sddl_descriptor(const sddl_descriptor&) = delete;
  sddl_descriptor& operator=(const sddl_descriptor&) = delete;
  ~sddl_descriptor() { LocalFree(sd); }
  void make_null_list() {
    SECURITY_DESCRIPTOR absolute;
    InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE);
    DWORD size = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &size);
    LocalFree(sd);
    sd = LocalAlloc(LMEM_FIXED, size);
    EXPECT_TRUE(MakeSelfRelativeSD(&absolute, sd, &size));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    EXPECT_TRUE(present && dacl == nullptr) << "not a NULL list";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
};

// The lists that the new file can come out with, held against the
// original's as the file system gives both: a NULL list grants everyone
// everything and an empty one no one anything, and neither is the other
// nor the entries that a folder gives; a file moved in from another
// folder keeps the entries it inherited there, which are not the new
// folder's. For a token that UAC filtered, the Administrators group is
// held for denial only: an entry that allows it counts for nothing, and
// one that denies it after one that allows it still denies.
TEST(KeepsAccess, NeverTakesAnotherListForTheOriginals) {
  const wchar_t* const null_list = L"D:NO_ACCESS_CONTROL";
  const wchar_t* const empty_list = L"D:";
  const wchar_t* const everyone_inherited = L"D:AI(A;ID;FA;;;WD)";
  const wchar_t* const private_folder =
      L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;S-1-5-21-1-2-3-1001)";
  const wchar_t* const shared_folder =
      L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
  const struct {
    const char* what;
    const wchar_t* original;
    const wchar_t* made;
    bool same;
  } cases[] = {
      {"a NULL list kept", null_list, null_list, true},
      {"a NULL list made empty", null_list, empty_list, false},
      {"a NULL list given the folder's entries", null_list, everyone_inherited,
       false},
      {"an empty list kept", empty_list, empty_list, true},
      {"an empty list made NULL", empty_list, null_list, false},
      {"an empty list given the folder's entries", empty_list, shared_folder,
       false},
      {"a protected empty list kept", L"D:P", L"D:P", true},
      {"a protected empty list that comes out inheriting", L"D:P", empty_list,
       false},
      {"a moved file's entries kept", private_folder, private_folder, true},
      {"a moved file given its new folder's entries", private_folder,
       shared_folder, false},
      {"a filtered administrator's denial lost",
       L"D:(A;;FW;;;BA)(D;;FW;;;BA)(A;;FW;;;BU)", L"D:(A;;FW;;;BA)(A;;FW;;;BU)",
       false},
      {"a grant after a denial of the same group decides nothing",
       L"D:(D;;FW;;;BA)(A;;FW;;;BA)(A;;FW;;;BU)", L"D:(D;;FW;;;BA)(A;;FW;;;BU)",
       true},
      {"a denial of a group after a grant to it, the grant lost",
       L"D:(A;;FW;;;BA)(D;;FW;;;BA)(A;;FW;;;BU)", L"D:(D;;FW;;;BA)(A;;FW;;;BU)",
       false},
  };
  for (const auto& c : cases) {
    sddl_descriptor original(c.original);
    sddl_descriptor made(c.made);
    EXPECT_EQ(keeps_access(original.sd, made.sd), c.same) << c.what;
  }
}

// The original's list is set on the new file and read back: kept where
// the file system keeps it as given, refused where it answers success
// and works out a list of its own, as SetSecurityInfo does from the
// folder's inheritable entries for a list that is not protected. Where
// the runner may not change the new file's list, the one it was made
// with must be the original's. Wine imposes no folder's inheritance on a
// list it is given, so the file system is a stand-in here.
TEST(KeepAccessList, KeepsTheOriginalsListOrRefuses) {
  const wchar_t* const null_list = L"D:NO_ACCESS_CONTROL";
  const wchar_t* const empty_list = L"D:";
  const wchar_t* const moved =
      L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;S-1-5-21-1-2-3-1001)";
  const wchar_t* const folders = L"D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)";
  enum { keeps_it, works_out_the_folders, refuses };
  const struct {
    const char* what;
    const wchar_t* original;
    bool can_set;
    int file_system;
    int result;
  } cases[] = {
      {"a NULL list, kept", null_list, true, keeps_it, 0},
      {"an empty list, kept", empty_list, true, keeps_it, 0},
      {"a moved file's entries, kept", moved, true, keeps_it, 0},
      {"a NULL list given the folder's", null_list, true, works_out_the_folders,
       file_access_not_kept},
      {"an empty list given the folder's", empty_list, true,
       works_out_the_folders, file_access_not_kept},
      {"a moved file given the folder's", moved, true, works_out_the_folders,
       file_access_not_kept},
      {"the folder's own, given again", folders, true, works_out_the_folders,
       0},
      {"not to be set, made as the original", folders, false, keeps_it, 0},
      {"not to be set, made otherwise", moved, false, keeps_it,
       file_access_not_kept},
      {"refused", moved, true, refuses, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    sddl_descriptor original(c.original);
    sddl_descriptor folder(folders);
    auto bytes_of = [](PSECURITY_DESCRIPTOR sd) {
      auto* start = static_cast<unsigned char*>(sd);
      return descriptor_bytes(start, start + GetSecurityDescriptorLength(sd));
    };
    descriptor_bytes file = bytes_of(folder.sd);
    int sets = 0;
    int result = keep_access_list(
        original.sd, c.can_set,
        [&](PSECURITY_DESCRIPTOR wanted) {
          ++sets;
          if (c.file_system == refuses)
            return int{ERROR_ACCESS_DENIED};
          if (c.file_system == keeps_it)
            file = bytes_of(wanted);
          return 0;
        },
        [&file](descriptor_bytes& now) {
          now = file;
          return 0;
        });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(sets, c.can_set ? 1 : 0) << c.what;
  }
  sddl_descriptor original(moved);
  EXPECT_EQ(keep_access_list(
                original.sd, true, [](PSECURITY_DESCRIPTOR) { return 0; },
                [](descriptor_bytes&) { return int{ERROR_NETNAME_DELETED}; }),
            file_access_not_kept);
}

// A file's access list as its file system gives it.
struct list_of_file {
  explicit list_of_file(const std::string& path) {
    read = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 nullptr, nullptr, &sd);
  }
  list_of_file(const list_of_file&) = delete;
  list_of_file& operator=(const list_of_file&) = delete;
  ~list_of_file() { LocalFree(sd); }
  DWORD read;
  PSECURITY_DESCRIPTOR sd = nullptr;
};

// Files given a NULL list, an empty one, or a folder's entries and then
// moved into a folder that gives others, saved for real: each comes out
// with a list that decides every right as the original's, or stays as
// it was, refused; it never gains what it did not have.
TEST(SaveTextFile, KeepsTheAccessListOrLeavesTheFile) {
  const wchar_t* const private_folder =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"
      L"(A;OICI;FA;;;WD)";
  const wchar_t* const shared_folder =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)";
  const struct {
    const char* what;
    const wchar_t* list;  // the file's own, or null for the folder's
    bool moved;           // from a private folder into a shared one
  } cases[] = {
      {"a NULL list", L"D:NO_ACCESS_CONTROL", false},
      {"an empty list", L"D:", false},
      {"a protected list", L"D:P(A;;FA;;;WD)", false},
      {"the folder's entries", nullptr, false},
      {"a moved file's inherited entries", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    auto make_folder = [&dir](const char* name, const wchar_t* sddl) {
      sddl_descriptor descriptor(sddl);
      SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.sd,
                                        FALSE};
      EXPECT_TRUE(CreateDirectoryW(wide(dir.file(name)).c_str(), &attributes));
    };
    make_folder("private", private_folder);
    make_folder("shared", shared_folder);
    std::string made_in =
        dir.file(c.moved ? "private\\a.txt" : "shared\\a.txt");
    std::string path = dir.file("shared\\a.txt");
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
    std::unique_ptr<sddl_descriptor> own;
    if (c.list != nullptr) {
      own = std::make_unique<sddl_descriptor>(c.list);
      attributes.lpSecurityDescriptor = own->sd;
    }
    HANDLE file = CreateFileW(wide(made_in).c_str(), GENERIC_WRITE, 0,
                              &attributes, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "A\\B\r\n", 5, &written, nullptr);
    CloseHandle(file);
    if (c.moved) {
      ASSERT_TRUE(MoveFileW(wide(made_in).c_str(), wide(path).c_str()));
    }
    list_of_file original(path);
    ASSERT_EQ(original.read, DWORD{ERROR_SUCCESS});
    int error = load_and_save(path, "a/b\n");
    list_of_file saved(path);
    ASSERT_EQ(saved.read, DWORD{ERROR_SUCCESS});
    EXPECT_TRUE(keeps_access(original.sd, saved.sd))
        << "saved with another list: " << error;
    if (error == 0) {
      EXPECT_EQ(read_bytes(path), "a/b\r\n");
    } else {
      EXPECT_EQ(read_bytes(path), "A\\B\r\n") << error;
    }
    for (const char* folder : {"private\\", "shared\\"}) {
      DeleteFileW(wide(dir.file(std::string(folder) + "a.txt")).c_str());
      RemoveDirectoryW(wide(dir.file(folder)).c_str());
    }
  }
}

// The owner is set only where it differs, and kept only where the file
// says so afterwards: Wine answers success and keeps its own, so both
// answers are stand-ins here.
TEST(KeepOwner, SetsAnotherOwnerAndBelievesOnlyWhatTheFileSays) {
  const sid_bytes original = well_known(WinLocalServiceSid);
  const sid_bytes runner = well_known(WinBuiltinAdministratorsSid);
  const struct {
    const char* what;
    sid_bytes made;
    int set_result;
    bool set_takes;
    int result;
    int sets;
  } cases[] = {
      {"the same owner already", original, 0, true, 0, 0},
      {"set, and it took", runner, 0, true, 0, 1},
      {"set, answered success, not taken", runner, 0, false,
       file_owner_not_kept, 1},
      {"refused", runner, ERROR_INVALID_OWNER, false, file_owner_not_kept, 1},
  };
  for (const auto& c : cases) {
    sid_bytes owner = c.made;
    int sets = 0;
    int result = keep_owner(
        original,
        [&owner](sid_bytes& now) {
          now = owner;
          return 0;
        },
        [&](const sid_bytes& wanted) {
          ++sets;
          if (c.set_takes)
            owner = wanted;
          return c.set_result;
        });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(sets, c.sets) << c.what;
  }
}

// The label and resource attributes are set only where the new file's
// differ, and kept only where it says so afterwards; a label that the
// runner may not set (above its own level) leaves the original as it is.
// Wine answers success to a file's label and keeps none, so both answers
// are stand-ins here.
TEST(KeepLabels, SetsTheOriginalsAndBelievesOnlyWhatTheFileSays) {
  const sid_bytes low = {SYSTEM_MANDATORY_LABEL_ACE_TYPE,
                         0,
                         20,
                         0,
                         1,
                         0,
                         0,
                         0,
                         1,
                         1,
                         0,
                         0,
                         0,
                         0,
                         0,
                         16,
                         0,
                         16,
                         0,
                         0};
  const sid_bytes high = {SYSTEM_MANDATORY_LABEL_ACE_TYPE,
                          0,
                          20,
                          0,
                          1,
                          0,
                          0,
                          0,
                          1,
                          1,
                          0,
                          0,
                          0,
                          0,
                          0,
                          16,
                          0,
                          48,
                          0,
                          0};
  const struct {
    const char* what;
    label_entries original;
    label_entries made;
    int set_result;
    bool set_takes;
    int result;
    int sets;
  } cases[] = {
      {"none, and none given", {}, {}, 0, true, 0, 0},
      {"the same label already", {low}, {low}, 0, true, 0, 0},
      {"set, and it took", {low}, {}, 0, true, 0, 1},
      {"one from the folder taken off", {}, {low}, 0, true, 0, 1},
      {"above the runner's level",
       {high},
       {},
       ERROR_PRIVILEGE_NOT_HELD,
       false,
       file_label_not_kept,
       1},
      {"no right to change the owner",
       {low},
       {},
       ERROR_ACCESS_DENIED,
       false,
       file_label_not_kept,
       1},
      {"set, answered success, not taken",
       {low},
       {},
       0,
       false,
       file_label_not_kept,
       1},
  };
  for (const auto& c : cases) {
    label_entries labels = c.made;
    int sets = 0;
    int result = keep_labels(
        c.original,
        [&labels](label_entries& now) {
          now = labels;
          return 0;
        },
        [&](const label_entries& wanted) {
          ++sets;
          if (c.set_takes)
            labels = wanted;
          return c.set_result;
        });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(sets, c.sets) << c.what;
  }
}

// The new file is made encrypted where the original is, and its
// compression is set to the original's where the folder gave it other;
// either is kept only where the new file's attributes say so afterwards,
// and otherwise the original stays. Wine keeps neither, so the file's
// answers are stand-ins.
TEST(KeepStorageAttributes, KeepsEncryptionAndCompressionOrRefuses) {
  const DWORD plain = FILE_ATTRIBUTE_ARCHIVE;
  const DWORD encrypted = plain | FILE_ATTRIBUTE_ENCRYPTED;
  const DWORD compressed = plain | FILE_ATTRIBUTE_COMPRESSED;
  const struct {
    const char* what;
    DWORD original;
    DWORD made;
    int set_result;
    bool set_takes;
    int result;
    std::vector<bool> sets;  // compressed or not, in turn
  } cases[] = {
      {"plain, made plain", plain, plain, 0, true, 0, {}},
      {"encrypted, made encrypted", encrypted, encrypted, 0, true, 0, {}},
      {"encrypted, made plain: no encryption there",
       encrypted,
       plain,
       0,
       true,
       file_encryption_not_kept,
       {}},
      {"plain, made encrypted by its folder",
       plain,
       encrypted,
       0,
       true,
       file_encryption_not_kept,
       {}},
      {"compressed, and so is the folder",
       compressed,
       compressed,
       0,
       true,
       0,
       {}},
      {"compressed, in a folder that is not",
       compressed,
       plain,
       0,
       true,
       0,
       {true}},
      {"plain, in a compressed folder", plain, compressed, 0, true, 0, {false}},
      {"compressed, refused (FAT, a share)",
       compressed,
       plain,
       ERROR_INVALID_FUNCTION,
       false,
       file_compression_not_kept,
       {true}},
      {"compressed, answered success, not taken",
       compressed,
       plain,
       0,
       false,
       file_compression_not_kept,
       {true}},
  };
  for (const auto& c : cases) {
    DWORD attributes = c.made;
    std::vector<bool> sets;
    int result = keep_storage_attributes(
        c.original,
        [&attributes](DWORD& now) {
          now = attributes;
          return 0;
        },
        [&](bool compress) {
          sets.push_back(compress);
          if (c.set_takes) {
            attributes = compress ? attributes | FILE_ATTRIBUTE_COMPRESSED
                                  : attributes & ~FILE_ATTRIBUTE_COMPRESSED;
          }
          return c.set_result;
        });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(sets, c.sets) << c.what;
  }
  EXPECT_EQ(keep_storage_attributes(
                compressed, [](DWORD&) { return int{ERROR_NETNAME_DELETED}; },
                [](bool) { return 0; }),
            ERROR_NETNAME_DELETED);
}

// A new file left after a rename whose outcome is unknown is marked
// read-only, which keeps later runs from removing it; where the mark
// fails too, as on the share whose answer was lost, the line says so.
// Wine marks every file it is asked to, so the mark's answers are
// stand-ins.
TEST(OutcomeOfLeavingCopy, SaysWhereTheCopyCouldNotBeMarked) {
  EXPECT_EQ(outcome_of_leaving_copy(0), file_rename_unknown);
  // The new file has the original's name now, and no other.
  EXPECT_EQ(outcome_of_leaving_copy(ERROR_FILE_NOT_FOUND), file_rename_unknown);
  for (int error : {ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR,
                    ERROR_SEM_TIMEOUT, ERROR_ACCESS_DENIED}) {
    EXPECT_EQ(outcome_of_leaving_copy(error), file_rename_unknown_unmarked)
        << error;
  }
  EXPECT_EQ(file_error_text(file_rename_unknown, "a.txt", ".tidy_paths-1a2b3c"),
            "rename not confirmed; the converted text is left in "
            ".tidy_paths-1a2b3c");
  EXPECT_EQ(file_error_text(file_rename_unknown_unmarked, "a.txt",
                            ".tidy_paths-1a2b3c"),
            "rename not confirmed; the converted text is left in "
            ".tidy_paths-1a2b3c, which could not be made read-only (attrib "
            "+R it to keep it)");
}

// Another program's handle on the original comes and goes, as an
// indexer's or a virus scanner's does: a rename refused for it is tried
// again a few times, for each file anew, while the run's bound lasts, and
// one refused for any other reason is not. Before each try again the
// original is looked at again: an editor that held it may have saved
// its change meanwhile, which then stays, with no further try. Wine
// replaces what such a handle holds, so the choice is tested with
// stand-ins.
TEST(RenameRetrying, WaitsOnlyForAHandleAndOnlySoLong) {
  const std::vector<int> denied(9, ERROR_ACCESS_DENIED);
  const std::size_t never = 99;
  const struct {
    std::vector<int> results;  // of the renames, in turn; then 0
    unsigned left;             // of the run's waits, before
    int error;
    std::vector<unsigned> waits;
    std::size_t changed_at = never;  // the look that finds it changed
    int changed = file_changed_while_converted;
  } cases[] = {
      {{}, 30000, 0, {}},
      {{ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}, 30000, 0, {10, 30}},
      {{ERROR_FILE_NOT_FOUND}, 30000, ERROR_FILE_NOT_FOUND, {}},
      {std::vector<int>(9, ERROR_SHARING_VIOLATION),
       30000,
       ERROR_SHARING_VIOLATION,
       {10, 30, 100, 300}},
      {denied, 30000, ERROR_ACCESS_DENIED, {10, 30, 100, 300}},
      // The run's bound ends the waits.
      {denied, 50, ERROR_ACCESS_DENIED, {10, 30}},
      {denied, 0, ERROR_ACCESS_DENIED, {}},
      // Changed while the rename waited, before the second and the last
      // try again; changed to the new text; not to be looked at.
      {denied, 30000, file_changed_while_converted, {10, 30}, 1},
      {denied, 30000, file_changed_while_converted, {10, 30, 100, 300}, 3},
      {denied, 30000, file_holds_new_text, {10}, 0, file_holds_new_text},
      {denied, 30000, ERROR_ACCESS_DENIED, {10}, 0, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    std::size_t looks = 0;
    std::vector<unsigned> waits;
    rename_waits left = {c.left};
    int error = rename_retrying(
        [&] { return calls < c.results.size() ? c.results[calls++] : 0; },
        [&waits](unsigned pause) { waits.push_back(pause); },
        [&] { return looks++ == c.changed_at ? c.changed : 0; }, left);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(waits, c.waits);
    // A look after each wait, and a try after each look that found the
    // original as loaded.
    EXPECT_EQ(looks, waits.size());
    EXPECT_EQ(calls,
              std::min(c.results.size(), 1 + std::min(looks, c.changed_at)));
    unsigned waited = 0;
    for (unsigned pause : waits)
      waited += pause;
    EXPECT_EQ(left.left, c.left - waited);
  }
}

// One file that stays refused for longer than its waits, as a replace
// whose target another program holds open is refused without POSIX
// semantics, takes no waits from the files after it; only the run's
// bound, 30 s of waiting in all, does.
TEST(RenameRetrying, EachFileHasItsOwnWaitsWithinTheRunsBound) {
  rename_waits run;
  std::vector<unsigned> waits;
  auto wait = [&waits](unsigned pause) { waits.push_back(pause); };
  auto as_loaded = [] { return 0; };
  auto refused_for = [](std::size_t times) {
    return [times, calls = std::size_t{0}]() mutable {
      return calls++ < times ? ERROR_ACCESS_DENIED : 0;
    };
  };
  EXPECT_EQ(rename_retrying(refused_for(9), wait, as_loaded, run),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(rename_retrying(refused_for(2), wait, as_loaded, run), 0);
  EXPECT_EQ(waits, (std::vector<unsigned>{10, 30, 100, 300, 10, 30}));
  for (int file = 0; file < 1000 && run.left >= 10; ++file)
    rename_retrying(refused_for(9), wait, as_loaded, run);
  unsigned waited = 0;
  for (unsigned pause : waits)
    waited += pause;
  EXPECT_LE(waited, 30000u);
  EXPECT_GT(waited, 30000u - 10u);
  waits.clear();
  EXPECT_EQ(rename_retrying(refused_for(9), wait, as_loaded, run),
            ERROR_ACCESS_DENIED);
  EXPECT_TRUE(waits.empty());
}

// The first rename asked for replaces an original that another program
// holds open with delete sharing, as indexers and virus scanners hold
// files: FileRenameInfoEx with POSIX semantics, which Windows 10 1709 and
// later document for exactly that ("FILE_RENAME_FLAG_POSIX_SEMANTICS").
// Wine refuses the replace all the same, so the calls are stand-ins.
TEST(RenameToSystemPath, AsksForPosixSemanticsFirst) {
  const std::wstring path = L"\\??\\C:\\Games\\a.txt";
  struct call {
    int kind;
    DWORD flags;  // or ReplaceIfExists, in the first byte
    std::wstring name;
  };
  for (bool has_posix_semantics : {true, false}) {
    SCOPED_TRACE(has_posix_semantics);
    std::vector<call> calls;
    auto set = [&](FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
      auto* info = static_cast<FILE_RENAME_INFO*>(data);
      DWORD flags = 0;
      std::memcpy(&flags, data, kind == FileRenameInfo ? 1 : sizeof flags);
      EXPECT_GE(size, sizeof(FILE_RENAME_INFO) + info->FileNameLength -
                          sizeof(WCHAR));
      calls.push_back(
          {static_cast<int>(kind), flags,
           std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR))});
      if (kind != FileRenameInfo && !has_posix_semantics) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      return true;
    };
    bool posix_semantics = true;
    EXPECT_EQ(rename_to_system_path(path, set, posix_semantics), 0);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].kind, 22);  // FileRenameInfoEx
    EXPECT_EQ(calls[0].flags, DWORD{FILE_RENAME_FLAG_REPLACE_IF_EXISTS |
                                    FILE_RENAME_FLAG_POSIX_SEMANTICS});
    EXPECT_TRUE(calls[0].name == path);
    ASSERT_EQ(calls.size(), has_posix_semantics ? 1u : 2u);
    EXPECT_EQ(posix_semantics, has_posix_semantics);
    // The next rename where POSIX semantics were refused is the plain one
    // alone, in one call.
    calls.clear();
    EXPECT_EQ(rename_to_system_path(path, set, posix_semantics), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind,
              has_posix_semantics ? 22 : static_cast<int>(FileRenameInfo));
    if (!has_posix_semantics) {
      EXPECT_EQ(calls[0].flags, DWORD{TRUE});
      EXPECT_TRUE(calls[0].name == path);
    }
  }
}

// A share's server may rename the file and its client still say that the
// rename failed: the file is asked, through the original's name, whether
// it is the new file. Never where the refusal came from another
// program's handle, after which no rename was done; and where no answer
// can be had, the outcome is unknown, and nothing is deleted.
TEST(OutcomeOfFailedRename, AsksTheFileThroughTheOriginalsName) {
  const file_identity ours = {7, 42};
  const file_identity another = {7, 43};
  const struct {
    int error;
    bool known;           // our file's identity
    int look;             // the look at the name: 0, or its error
    file_identity there;  // what it saw
    rename_outcome outcome;
    bool asked;
  } cases[] = {
      {ERROR_NETNAME_DELETED, true, 0, ours, rename_outcome::done, true},
      {ERROR_UNEXP_NET_ERR, true, 0, another, rename_outcome::not_done, true},
      {ERROR_SEM_TIMEOUT,
       true,
       ERROR_BAD_NETPATH,
       {},
       rename_outcome::unknown,
       true},
      {ERROR_NETNAME_DELETED,
       true,
       ERROR_FILE_NOT_FOUND,
       {},
       rename_outcome::unknown,
       true},
      {ERROR_NETNAME_DELETED, false, 0, ours, rename_outcome::unknown, false},
      {ERROR_SHARING_VIOLATION, true, 0, ours, rename_outcome::not_done, false},
      {ERROR_ACCESS_DENIED, true, 0, ours, rename_outcome::not_done, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    rename_outcome outcome = outcome_of_failed_rename(
        c.error, c.known ? &ours : nullptr, [&](file_identity& there) {
          asked = true;
          there = c.there;
          return c.look;
        });
    EXPECT_EQ(outcome, c.outcome) << c.error;
    EXPECT_EQ(asked, c.asked) << c.error;
  }
}

// The folder `path` through another drive letter than its own: under
// Wine Z:, the root of the Unix file system, which holds the prefix's
// drive C:; on Windows a letter defined for it, as SUBST does.
std::string through_another_drive(const std::string& path, wchar_t* letter) {
  using unix_name_of = char* (*)(const wchar_t*);
  auto unix_name =
      reinterpret_cast<unix_name_of>(reinterpret_cast<void*>(GetProcAddress(
          GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name != nullptr) {
    char* name = unix_name(wide(path).c_str());
    if (name == nullptr)
      return {};
    std::string through = std::string("Z:") + name;
    HeapFree(GetProcessHeap(), 0, name);
    std::replace(through.begin(), through.end(), '/', '\\');
    return through;
  }
  for (letter[0] = L'T'; letter[0] > L'J'; --letter[0]) {
    if (GetDriveTypeW((std::wstring(letter) + L"\\").c_str()) ==
            DRIVE_NO_ROOT_DIR &&
        DefineDosDeviceW(0, letter, wide(path).c_str())) {
      return static_cast<char>(letter[0]) + std::string(":");
    }
  }
  letter[0] = 0;
  return {};
}

// Through a drive letter for a folder that is reached through another,
// as a mapped drive, a SUBST drive or a folder mount is, a handle's own
// name (FileNameInfo) is not the name it was opened by, within its drive;
// the file's identity is the same by either.
TEST(OutcomeOfFailedRename, KnowsTheFileByAnotherDriveLetter) {
  temp_dir dir;
  write_bytes(dir.file("a.txt"), "x\r\n");
  write_bytes(dir.file("b.txt"), "y\r\n");
  wchar_t letter[] = L"T:";
  letter[0] = 0;
  std::string through = through_another_drive(dir.path, letter);
  ASSERT_FALSE(through.empty()) << "no other drive letter for " << dir.path;
  HANDLE file =
      CreateFileW(wide(through + "\\a.txt").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << through;
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR));
  auto* named = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  ASSERT_TRUE(GetFileInformationByHandleEx(file, FileNameInfo, named,
                                           static_cast<DWORD>(buffer.size())));
  EXPECT_NE(
      std::wstring(named->FileName, named->FileNameLength / sizeof(WCHAR)),
      wide(through.substr(2) + "\\a.txt"));
  file_identity ours;
  ASSERT_TRUE(identity_of_open_file(file, ours));
  for (const char* name : {"a.txt", "b.txt", "gone.txt"}) {
    std::string look_at = through + "\\" + name;
    rename_outcome outcome = outcome_of_failed_rename(
        ERROR_NETNAME_DELETED, &ours, [&look_at](file_identity& there) {
          file_state state;
          int error = look_at_name(look_at.c_str(), true, state);
          there = state.identity;
          return error;
        });
    EXPECT_EQ(outcome, name[0] == 'a'   ? rename_outcome::done
                       : name[0] == 'b' ? rename_outcome::not_done
                                        : rename_outcome::unknown)
        << name;
  }
  CloseHandle(file);
  if (letter[0] != 0)
    DefineDosDeviceW(DDD_REMOVE_DEFINITION, letter, nullptr);
}

// Another program's change that keeps the size is kept too, even when it
// sets the last-write time back: the change time, which it cannot set,
// still tells.
TEST(SaveTextFile, LeavesAFileThatAnotherProgramChangedInPlace) {
  for (bool time_set_back : {false, true}) {
    SCOPED_TRACE(time_set_back);
    temp_dir dir;
    std::string path = dir.file("a.txt");
    write_bytes(path, "Mine\r\n");
    auto in_place = [&path, time_set_back] {
      Sleep(20);
      HANDLE theirs =
          CreateFileW(wide(path).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
      FILETIME created, accessed, written;
      GetFileTime(theirs, &created, &accessed, &written);
      DWORD n = 0;
      WriteFile(theirs, "Them\r\n", 6, &n, nullptr);
      if (time_set_back)
        SetFileTime(theirs, nullptr, nullptr, &written);
      CloseHandle(theirs);
    };
    std::vector<save_failure> failures = save_after(path, in_place);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.front().error, file_changed_while_converted);
    EXPECT_EQ(read_bytes(path), "Them\r\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.txt"});
  }
}

// Both names of a file with two come out converted, as two files.
TEST(SaveTextFile, ConvertsEveryNameOfAFileWithSeveralNames) {
  temp_dir dir;
  write_bytes(dir.file("a.txt"), "A\\B\r\n");
  if (!CreateHardLinkW(wide(dir.file("b.txt")).c_str(),
                       wide(dir.file("a.txt")).c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links here";
  }
  save_batch batch;
  for (const char* name : {"a.txt", "b.txt"}) {
    std::string text;
    loaded_file loaded;
    std::string path = dir.file(name);
    ASSERT_EQ(load_text_file(path.c_str(), text, loaded), 0);
    ASSERT_EQ(save_text_file(path.c_str(), "a/b\n", loaded, batch), 0);
  }
  EXPECT_TRUE(complete_saves(batch).empty());
  EXPECT_EQ(read_bytes(dir.file("a.txt")), "a/b\r\n");
  EXPECT_EQ(read_bytes(dir.file("b.txt")), "a/b\r\n");
}

// Wine cannot make the reparse points of OneDrive, deduplication or WOF,
// so the decision is tested on the tags themselves: only those that stand
// for another file are links.
// The system's words come wide, in whatever language it has them, and go
// out as UTF-8 as every other text of the run.
TEST(SystemErrorText, IsTheSystemsWordsInUtf8) {
  std::string words = system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(words.empty());
  EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
  EXPECT_NE(words.back(), '.') << words;
  EXPECT_EQ(utf8_of(L"Zugriff verweigert \u00fc \u0414 \U0001F600"),
            "Zugriff verweigert \xc3\xbc \xd0\x94 \xf0\x9f\x98\x80");
  EXPECT_EQ(system_error_text(0x7fffffff), "error 2147483647");
}

TEST(ExamineEntry, TakesOnlyDiskFiles) {
  temp_dir dir;
  write_bytes(dir.file("file.txt"), "");
  ASSERT_TRUE(CreateDirectoryA(dir.file("d.txt").c_str(), nullptr));
  file_identity identity;
  int error = -1;
  EXPECT_EQ(examine_entry(dir.file("file.txt").c_str(), identity, error),
            entry_kind::regular_file);
  EXPECT_EQ(examine_entry(dir.file("d.txt").c_str(), identity, error),
            entry_kind::other);
  EXPECT_EQ(examine_entry(dir.file("gone.txt").c_str(), identity, error),
            entry_kind::missing);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  RemoveDirectoryA(dir.file("d.txt").c_str());
}

}  // namespace
