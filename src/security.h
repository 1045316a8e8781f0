// What a new file takes of its original's security descriptor on
// Windows: its owner, its label and resource attributes, and its access
// list, which must grant exactly what the original's does; and the
// decisions on them, which the tests check against real descriptors.
#ifndef TIDY_PATHS_SECURITY_H_
#define TIDY_PATHS_SECURITY_H_

#include <windows.h>

#include <functional>
#include <vector>

// Gives the new file what the original's security descriptor holds: its
// owner (keep_owner), its label and resource attributes (keep_labels),
// and its access control list (set_access_list, keep_access_list). A
// volume without security (FAT) has none. Where the new file could not be
// opened to change its list (`can_set` false: a share that grants
// "Change" only, a folder whose OWNER RIGHTS entry leaves the right out),
// it keeps the list it was made with. Either way the list that the new
// file has must grant exactly what the original's does; otherwise the
// original stays as it is, for its access is never to change.
int copy_security(HANDLE from, HANDLE to, bool can_set);

// Whether two access lists grant and deny the same rights to every
// token: each right decided by the same entries in the same order, as
// Windows takes them, where only the entries that apply to the file
// itself (not those only for what a folder's children inherit) count,
// explicit or inherited alike, their generic rights as a file maps them.
// No list at all (null: everyone may do anything) is the same only as
// none.
bool grants_same_access(const ACL* a, const ACL* b);

// Whether a new file's security descriptor (`made`) gives the access of
// the original's: the same list, protected from inheritance or not alike.
bool keeps_access(PSECURITY_DESCRIPTOR original, PSECURITY_DESCRIPTOR made);

// A SID, as its bytes.
using sid_bytes = std::vector<unsigned char>;

// Gives the new file the original's owner where it has another: through
// `set_owner`, then reading it again with `read_owner`, since a file
// system may answer success and keep its own (Wine's does). Returns 0,
// file_owner_not_kept, or the error of a read.
int keep_owner(const sid_bytes& original,
               const std::function<int(sid_bytes&)>& read_owner,
               const std::function<int(const sid_bytes&)>& set_owner);

// The entries of a system access list that carry a file's mandatory
// integrity label and its resource attributes, each as its bytes, in
// order.
using label_entries = std::vector<sid_bytes>;

// Gives the new file the original's label and resource attributes where
// it has others (one from its folder, or none): through `set_labels`,
// then reading them again with `read_labels`. A label above the runner's
// own level is refused, and a file without the right to change its owner
// takes none: then the original stays as it is, for a Medium process
// could write to a converted file that it could not write to before.
// Returns 0, file_label_not_kept, or the error of a read.
int keep_labels(const label_entries& original,
                const std::function<int(label_entries&)>& read_labels,
                const std::function<int(const label_entries&)>& set_labels);

// A security descriptor in self-relative form, as its bytes.
using descriptor_bytes = std::vector<unsigned char>;

// Gives the new file the original's access list (in `original`, the
// descriptor as the original's file system gave it) through `set_list`,
// where the runner may change the new file's (`can_set`), and keeps it
// only where the new file's list, read again (`read_list`), decides every
// right as the original's does (keeps_access): a file system may answer
// success and keep, or work out, a list of its own. Returns 0,
// file_access_not_kept, or the error of the set.
int keep_access_list(PSECURITY_DESCRIPTOR original, bool can_set,
                     const std::function<int(PSECURITY_DESCRIPTOR)>& set_list,
                     const std::function<int(descriptor_bytes&)>& read_list);

#endif  // TIDY_PATHS_SECURITY_H_
