// What a new file takes from its original besides its bytes, on POSIX
// systems: owner, group and mode, the access ACL, the extended attributes
// and an NFSv4 ACL, the inode flags (chattr) and the project ID; and the
// inode flags that keep a file from being replaced at all.
#ifndef TIDY_PATHS_ATTRIBUTES_H_
#define TIDY_PATHS_ATTRIBUTES_H_

#include <cstddef>
#include <vector>

#include "text_file.h"

// Gives the new file what the original carries besides its bytes: owner
// and group, or nothing at all where they cannot be had (only root may
// give a file away, and only a member may pick a group); the access ACL
// together with the permission bits, so that the owning group's entry and
// the mask stay apart; and the extended attributes that the system's
// xattr.conf says to copy. The mode comes last, because a change of owner
// and writing both clear the set-user-ID and set-group-ID bits, which no
// ACL holds. All of it comes after the data, which would clear a file
// capability as well. What the new file has already is not set again:
// its owner, group and mode are looked at, and whether it has attributes
// of its own, each time, since the directory that gives them may change
// during the run (another group with set-group-ID, a default ACL).
int copy_attributes(int from, int to, const file_state& original);

// The inode flags of an open file; 0 where the file system has none,
// which `supported`, if given, tells.
int read_inode_flags(int fd, unsigned& flags, bool* supported = nullptr);

// The file systems that keep no project ID, whose answer to
// FS_IOC_FSGETXATTR always says 0: tmpfs and btrfs.
bool has_project_ids(unsigned long type);

// Gives the still empty new file the original's inode flags and project
// ID, where they differ; what cannot be given keeps the original. A new
// file's flags are what its directory gives (a directory's own flags are
// inherited by the files made in it, and a mount's options may add some):
// learned from the first new file there, and read again only where the
// original's differ from them. Whether the directory's own flags changed
// meanwhile is seen before the batch takes its names.
// The flags are those that `refusal_by_flags` noted in `file`.
int carry_inode_flags(int from, staged_file& file, save_directory& directory);

// Where the directory's own flags changed since its new files' were
// learned, each new file of the batch made there and not looked at by
// itself is looked at now, and given what it still lacks; one that cannot
// take it (no copy on write is set only while a file is empty) keeps its
// original. Then its new files are learned again.
void check_inode_flags(const save_batch& batch, std::size_t index,
                       save_directory& directory, std::vector<int>& errors);

// Why the open file `from` cannot be replaced at all, before anything is
// made for it: one that is immutable or append-only, or in an append-only
// directory, where the new file could take no name. Notes in `file` the
// inode flags that its new file is to carry.
int refusal_by_flags(int from, const save_directory& directory,
                     staged_file& file);

#endif  // TIDY_PATHS_ATTRIBUTES_H_
