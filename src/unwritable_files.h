// The files that the directory search leaves out, without a word, because
// the runner may not write them: the library's search asks for files
// with no attribute but "archive", and so takes no file that it sees as
// read-only. Such a file is left as it is (its mark may be deliberate),
// but the run names it, for it is not converted.
//
// They are found in a listing of the directory made before the search,
// which looks at each entry and opens none, and in one made after it,
// which looks only at the entries that the search did not hand over. The
// POSIX code is in unwritable_files-posix.cpp, the Windows code in
// unwritable_files-win32.cpp.
#ifndef TIDY_PATHS_UNWRITABLE_FILES_H_
#define TIDY_PATHS_UNWRITABLE_FILES_H_

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct unwritable_file {
  std::string name;  // as the search would have handed it over
  // Why, as a failure code of text_file.h: file_read_only, where clearing
  // the mark lets the file be converted; file_not_writable, where it is
  // not the runner's to write; file_owner_not_kept, where the runner may
  // write it but not keep its owner; or the system's code (EROFS, a
  // read-only mount).
  int reason;
  // Where the entry is no regular file, which the run skips whatever its
  // rights, why it is skipped (reason is then 0).
  const char* skipped = nullptr;
};

// The regular files of the current directory whose names end in
// `extension` as the search matches it (on POSIX systems as the bytes
// are, on Windows in either case) and that the runner may not convert
// for want of the right to write them: each one that the search then
// does not hand over is one it left out. Names that start with a dot, and
// on Windows hidden and system files, are left out as the search leaves
// them, and are no concern of the run; so are the names in `handed_over`,
// which the search has handed over already. On POSIX systems an entry
// that is no regular file (a symbolic link, whose target's bits the
// search reads; a FIFO) and that the search leaves out is listed too,
// with why the run would skip it.
std::vector<unwritable_file> list_unwritable_files(
    std::string_view extension,
    const std::unordered_set<std::string>& handed_over);

#endif  // TIDY_PATHS_UNWRITABLE_FILES_H_
