// How the new files of a batch, and then their names, are made durable
// on POSIX systems, by what each file system guarantees: the barrier that
// a directory's file system takes (text_file.h's batch_barrier), and the
// looks at the file system and the kernel that choose it. The barrier
// itself is saving.h's make_batch_durable, the final sync text_file.h's
// finish_saves.
#ifndef TIDY_PATHS_DURABILITY_H_
#define TIDY_PATHS_DURABILITY_H_

#include <string>
#include <string_view>

#include "text_file.h"

// Whether a file system of this type (statfs's f_type) may answer a look
// at a file from a cache of attributes it saw before: network file
// systems, and FUSE, whose daemon may be one.
bool caches_attributes(unsigned long type);

// The barrier for a batch's new files in a directory whose file system
// is of this type (statfs's f_type) and has the options `options`, as
// file_system_options gives them, on a kernel whose syncfs reports the
// write-back errors it meets or not.
batch_barrier barrier_for(unsigned long type, std::string_view options,
                          bool syncfs_reports_errors);

// The options of the file system of the device `device` (a directory's
// st_dev) of this type, as the kernel shows them: for ext4 all of them,
// defaults too (/proc/fs/ext4/NAME/options, one a line), which the mount
// table leaves out where they are the file system's own defaults; for
// xfs those of the mount table (/proc/self/mountinfo); "" where they
// cannot be read, or for another type.
std::string file_system_options(unsigned long type, unsigned long device);

// Whether syncfs on a kernel of this release ("6.1.0-18-amd64") reports
// the write-back errors that it meets, as Linux does from 5.8 on; before,
// it says nothing of them, and only each file's own fsync tells.
bool syncfs_reports_write_errors(const char* release);

// Whether this kernel's syncfs reports the write-back errors it meets;
// asked once a run.
bool syncfs_reports_errors_here();

#endif  // TIDY_PATHS_DURABILITY_H_
