#include "security.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "saving.h"
#include "text_file.h"
#include "windows_api.h"

namespace {

bool has_no_security(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED ||
         error == ERROR_INVALID_FUNCTION;
}

sid_bytes bytes_of(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid))
    return {};
  auto* start = static_cast<unsigned char*>(sid);
  return sid_bytes(start, start + GetLengthSid(sid));
}

// The owner of an open file, as its bytes.
int read_owner_of(HANDLE file, sid_bytes& owner) {
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &sid, nullptr, nullptr, nullptr, &descriptor);
  if (got != ERROR_SUCCESS)
    return static_cast<int>(got);
  owner = bytes_of(sid);
  LocalFree(descriptor);
  return 0;
}

// Only a holder of SeRestorePrivilege may give a file to another owner;
// an elevated run holds it, disabled, and enables it once it needs it.
void enable_restore_privilege() {
  static bool tried = false;
  if (tried)
    return;
  tried = true;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                            &privileges.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

int set_owner_of(HANDLE file, const sid_bytes& owner) {
  enable_restore_privilege();
  sid_bytes copy = owner;
  DWORD set = SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              copy.data(), nullptr, nullptr, nullptr);
  return static_cast<int>(set);
}

// The entries of a file's system access list that its owner may read and
// set: its mandatory integrity label and its resource attributes (those
// need Windows 8; Windows 7 refuses to be asked for them, and then the
// label alone is read).
int read_labels_of(HANDLE file, label_entries& entries) {
  entries.clear();
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got = GetSecurityInfo(
      file, SE_FILE_OBJECT,
      LABEL_SECURITY_INFORMATION | ATTRIBUTE_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, &sacl, &descriptor);
  if (got == ERROR_INVALID_PARAMETER) {
    got = GetSecurityInfo(file, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION,
                          nullptr, nullptr, nullptr, &sacl, &descriptor);
  }
  if (got != ERROR_SUCCESS)
    return static_cast<int>(got);
  for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(sacl, i, &entry))
      continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE ||
        header->AceType == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE) {
      auto* bytes = static_cast<const unsigned char*>(entry);
      entries.emplace_back(bytes, bytes + header->AceSize);
    }
  }
  LocalFree(descriptor);
  return 0;
}

// Gives a file a system access list of these entries, for its label and
// resource attributes: a label needs the right to change the owner, the
// attributes the right to change the access list, and no label may be
// set above the runner's own level.
int set_labels_of(HANDLE file, const label_entries& entries) {
  std::size_t size = sizeof(ACL);
  bool attributes = false;
  for (const sid_bytes& entry : entries) {
    size += entry.size();
    attributes = attributes || entry[0] == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE;
  }
  std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* sacl = reinterpret_cast<ACL*>(buffer.data());
  if (!InitializeAcl(sacl, static_cast<DWORD>(buffer.size() * sizeof(DWORD)),
                     ACL_REVISION)) {
    return last_error();
  }
  for (const sid_bytes& entry : entries) {
    if (!AddAce(sacl, ACL_REVISION, MAXDWORD,
                const_cast<unsigned char*>(entry.data()),
                static_cast<DWORD>(entry.size()))) {
      return last_error();
    }
  }
  SECURITY_INFORMATION what = LABEL_SECURITY_INFORMATION;
  if (attributes)
    what |= ATTRIBUTE_SECURITY_INFORMATION;
  return static_cast<int>(SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr,
                                          nullptr, nullptr, sacl));
}

// Gives the new file the original's access list as it stands: a NULL
// list (every right to everyone) as a NULL list, an empty one (none to
// anyone) as an empty one, protected or not as it was, and the entries
// that it inherited where it was made as they are. SetSecurityInfo would
// impose the inheritance of the folder as it is now on a list that is
// not protected ("Automatic Propagation of Inheritable ACEs"), and a file
// moved in from a private folder would come out with a shared folder's
// access; the descriptor is set as it is instead, as the file system
// keeps it, with its control bits.
int set_access_list(HANDLE to, PSECURITY_DESCRIPTOR original) {
  if (SetKernelObjectSecurity(to, DACL_SECURITY_INFORMATION, original))
    return 0;
  // The original's list was read: one that cannot be set is not kept.
  DWORD error = GetLastError();
  return has_no_security(error) ? file_access_not_kept
                                : static_cast<int>(error);
}

// An open file's access list, in the descriptor that its file system
// gives.
int read_access_list(HANDLE file, descriptor_bytes& list) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (read != ERROR_SUCCESS)
    return static_cast<int>(read);
  auto* bytes = static_cast<unsigned char*>(descriptor);
  list.assign(bytes, bytes + GetSecurityDescriptorLength(descriptor));
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int copy_security(HANDLE from, HANDLE to, bool can_set) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got =
      GetSecurityInfo(from, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr, &descriptor);
  if (has_no_security(got))
    return 0;
  if (got != ERROR_SUCCESS)
    return static_cast<int>(got);
  int error = keep_owner(
      bytes_of(owner), [to](sid_bytes& now) { return read_owner_of(to, now); },
      [to](const sid_bytes& wanted) { return set_owner_of(to, wanted); });
  // A file system that keeps no labels (a share whose server has no
  // such entries) refuses to be asked for them: then neither file has
  // any.
  label_entries labels;
  int read = error == 0 ? read_labels_of(from, labels) : 0;
  if (read != 0 && !has_no_security(static_cast<DWORD>(read)) &&
      read != ERROR_INVALID_PARAMETER) {
    error = read;
  }
  if (error == 0 && read == 0) {
    error = keep_labels(
        labels, [to](label_entries& now) { return read_labels_of(to, now); },
        [to](const label_entries& wanted) {
          return set_labels_of(to, wanted);
        });
  }
  if (error == 0) {
    error = keep_access_list(
        descriptor, can_set,
        [to](PSECURITY_DESCRIPTOR wanted) {
          return set_access_list(to, wanted);
        },
        [to](descriptor_bytes& now) { return read_access_list(to, now); });
  }
  LocalFree(descriptor);
  return error;
}

namespace {

// One entry of an access list that applies to the file itself: whether
// it denies, to whom, and its rights as a file maps the generic ones.
struct deciding_entry {
  bool denied;
  sid_bytes sid;
  ACCESS_MASK rights;
};

// The entries of a list that decide access to the file, in their order;
// an entry only for what a folder's children inherit decides nothing
// here. False where the list has an entry of another kind (an object's,
// a callback's, a conditional one), whose effect is not worked out here:
// then `others` has all its entries that apply, as bytes, in order.
bool deciding_entries(const ACL* acl, std::vector<deciding_entry>& entries,
                      std::vector<sid_bytes>& others) {
  GENERIC_MAPPING file_rights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                 FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  bool plain = true;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &entry))
      continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    auto* bytes = static_cast<const unsigned char*>(entry);
    others.emplace_back(bytes, bytes + header->AceSize);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_DENIED_ACE_TYPE) {
      plain = false;
      continue;
    }
    // Allowed and denied entries have the same layout.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    ACCESS_MASK mask = ace->Mask;
    MapGenericMask(&mask, &file_rights);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    entries.push_back(
        {header->AceType == ACCESS_DENIED_ACE_TYPE, bytes_of(sid), mask});
  }
  return plain;
}

// A run of entries of one kind, in which order does not matter: whether
// they deny, and the SIDs that they decide for, each as a string of its
// bytes and how the token holds it (held_as).
using entry_run = std::pair<bool, std::set<std::string>>;

// How a token holds a group's SID: as its own, or for denial only, as
// the groups that UAC filters out of an administrator's token are held
// (SE_GROUP_USE_FOR_DENY_ONLY): AccessCheck passes over every entry that
// allows such a SID, and applies every one that denies it.
enum held_as : char { held_whole = 'w', held_for_deny_only = 'd' };

// How a list decides one right, for any token: Windows takes the entries
// in order, and the first that applies to a SID the token holds and that
// names the right grants or denies it (AccessCheck; "How DACLs Control
// Access to an Object"). An entry that allows applies to a SID held
// whole, one that denies to a SID held either way, so each SID is
// followed as both. A later entry for what an earlier one decided
// decides nothing, the order within a run of allowed or of denied entries
// matters not, and denials after the last grant deny what nothing grants
// anyway; what is left of the runs tells one list from another.
std::vector<entry_run> decision_of(const std::vector<deciding_entry>& entries,
                                   ACCESS_MASK right) {
  std::vector<entry_run> runs;
  std::set<std::string> named;
  for (const deciding_entry& entry : entries) {
    if ((entry.rights & right) == 0)
      continue;
    std::string sid(entry.sid.begin(), entry.sid.end());
    std::vector<std::string> decided;
    for (char held : {held_whole, held_for_deny_only}) {
      if (held == held_for_deny_only && !entry.denied)
        continue;
      if (named.insert(sid + held).second)
        decided.push_back(sid + held);
    }
    if (decided.empty())
      continue;
    if (runs.empty() || runs.back().first != entry.denied)
      runs.push_back({entry.denied, {}});
    runs.back().second.insert(decided.begin(), decided.end());
  }
  if (!runs.empty() && runs.back().first)
    runs.pop_back();
  return runs;
}

// Gives the new file the original's value where what it has (`now`, as
// read) differs, and reads it back: 0 where it has the original's value
// now, `not_kept` where it could not be given or did not take, or the
// failure of the second read.
template <typename Value>
int give_where_different(const Value& original, Value& now,
                         const std::function<int(Value&)>& read,
                         const std::function<int(const Value&)>& set,
                         int not_kept) {
  if (now == original)
    return 0;
  if (set(original) != 0)
    return not_kept;
  if (int error = read(now))
    return error;
  return now == original ? 0 : not_kept;
}

}  // namespace

bool grants_same_access(const ACL* a, const ACL* b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  std::vector<deciding_entry> in_a, in_b;
  std::vector<sid_bytes> all_a, all_b;
  bool plain_a = deciding_entries(a, in_a, all_a);
  bool plain_b = deciding_entries(b, in_b, all_b);
  // A list with entries of other kinds is the same only entry for entry.
  if (!plain_a || !plain_b)
    return all_a == all_b;
  for (int bit = 0; bit < 32; ++bit) {
    ACCESS_MASK right = ACCESS_MASK{1} << bit;
    if (decision_of(in_a, right) != decision_of(in_b, right))
      return false;
  }
  return true;
}

bool keeps_access(PSECURITY_DESCRIPTOR original, PSECURITY_DESCRIPTOR made) {
  auto list_of = [](PSECURITY_DESCRIPTOR descriptor, const ACL*& acl,
                    bool& is_protected) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
      return false;
    }
    acl = present ? dacl : nullptr;
    is_protected = (control & SE_DACL_PROTECTED) != 0;
    return true;
  };
  const ACL* a = nullptr;
  const ACL* b = nullptr;
  bool protected_a = false;
  bool protected_b = false;
  // A protected list takes nothing from its folder, and one that inherits
  // changes with the folder's: the same entries, yet not the same list.
  return list_of(original, a, protected_a) && list_of(made, b, protected_b) &&
         protected_a == protected_b && grants_same_access(a, b);
}

int keep_owner(const sid_bytes& original,
               const std::function<int(sid_bytes&)>& read_owner,
               const std::function<int(const sid_bytes&)>& set_owner) {
  if (original.empty())
    return 0;
  sid_bytes now;
  if (int error = read_owner(now))
    return has_no_security(static_cast<DWORD>(error)) ? 0 : error;
  return give_where_different(original, now, read_owner, set_owner,
                              file_owner_not_kept);
}

int keep_access_list(PSECURITY_DESCRIPTOR original, bool can_set,
                     const std::function<int(PSECURITY_DESCRIPTOR)>& set_list,
                     const std::function<int(descriptor_bytes&)>& read_list) {
  if (can_set) {
    if (int error = set_list(original))
      return error;
  }
  descriptor_bytes made;
  if (read_list(made) != 0 || made.empty())
    return file_access_not_kept;
  return keeps_access(original, made.data()) ? 0 : file_access_not_kept;
}

int keep_labels(const label_entries& original,
                const std::function<int(label_entries&)>& read_labels,
                const std::function<int(const label_entries&)>& set_labels) {
  label_entries now;
  if (int error = read_labels(now))
    return error;
  return give_where_different(original, now, read_labels, set_labels,
                              file_label_not_kept);
}

std::string owner_account_of(const char* name) {
  HANDLE file = CreateFileW(
      wide_name(name).c_str(), READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return {};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &owner, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(file);
  if (got != ERROR_SUCCESS)
    return {};
  std::string account;
  wchar_t user[256];
  wchar_t domain[256];
  DWORD user_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  wchar_t* text = nullptr;
  if (owner != nullptr && LookupAccountSidW(nullptr, owner, user, &user_size,
                                            domain, &domain_size, &use)) {
    std::wstring both = domain_size != 0 ? std::wstring(domain) + L"\\" : L"";
    account = utf8_of(both + user);
  } else if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    // An owner that no account stands for, as a SID of a domain this
    // machine cannot reach, is named by its SID.
    account = utf8_of(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  return account;
}
