// Why loading or saving a file failed: the system's codes and the
// program's own, and their texts for a message.
#ifndef TIDY_PATHS_FILE_ERRORS_H_
#define TIDY_PATHS_FILE_ERRORS_H_

#include <string>

// Failures are reported as the system's error code (errno, or on Windows
// GetLastError), or as one of these for the cases that have none.
enum : int {
  file_not_regular = -1,
  file_changed_while_read = -2,
  file_changed_while_converted = -3,
  file_owner_not_kept = -4,
  file_group_not_kept = -5,
  file_name_cut = -6,
  file_access_not_kept = -7,
  file_immutable = -9,
  file_append_only = -10,
  file_directory_append_only = -11,
  file_flags_not_kept = -12,
  // What the directory search leaves out, unasked: a file that the runner
  // owns and has taken the right to write from (chmod u-w; on Windows the
  // read-only attribute), and one that is not the runner's to write.
  file_read_only = -13,
  file_not_writable = -14,
  // A rename that a share's server may have done all the same, of which
  // neither answer could be had: its new file is left, visible.
  file_rename_unknown = -15,
  file_label_not_kept = -16,
  // No failure: the original holds the new text already, and its new
  // file goes.
  file_holds_new_text = -17,
  // The same as file_rename_unknown, where the new file left could not
  // be made read-only, which keeps later runs from removing it.
  file_rename_unknown_unmarked = -18,
  // On Windows: the original's EFS encryption or NTFS compression could
  // not be given to the new file.
  file_encryption_not_kept = -19,
  file_compression_not_kept = -20,
  // The name is a symbolic link, which is never followed.
  file_is_symbolic_link = -21,
};

// The system's code for memory that could not be had: ENOMEM, or on
// Windows ERROR_NOT_ENOUGH_MEMORY.
extern const int file_out_of_memory;

// The system's code for a file too large to be held in memory at all:
// EFBIG, or on Windows ERROR_NOT_ENOUGH_MEMORY.
extern const int file_too_large;

// The reason for a failure code, in words, for a message.
std::string file_error_text(int error);

// The same for the file `name`: where its owner could not be kept, on
// Windows, who its owner is and what to do; where its rename is unknown,
// the name of the new file left beside it, `copy`.
std::string file_error_text(int error, const char* name,
                            const std::string& copy = {});

// The system's words for one of its error codes.
std::string system_error_text(int error);

// Whether the system's error code says that the volume, or the runner's
// share of it, is full.
bool is_out_of_space(int error);

#endif  // TIDY_PATHS_FILE_ERRORS_H_
