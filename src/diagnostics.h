// What a run writes on standard error: one line for each file or step that
// failed or was skipped, naming it and why,
//
//   tidy_paths: gfx.txt: not read: Permission denied
//
// and, where anything was not done, one line at the end that sums it up,
//
//   tidy_paths: 2 files not converted: gfx.txt, sfx.txt
//
// Every text of these lines stands here once; the tests check each line
// that a run of theirs writes against the manual's list of diagnostics.
#ifndef TIDY_PATHS_DIAGNOSTICS_H_
#define TIDY_PATHS_DIAGNOSTICS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What was not done with a file, or with the directory.
namespace step {
inline constexpr char not_read[] = "not read";
inline constexpr char not_rewritten[] = "not rewritten";
inline constexpr char not_synced[] = "not synced";
inline constexpr char not_searched[] = "not searched";
inline constexpr char skipped[] = "skipped";
// Left out by the search, which takes no file that the runner may not
// write.
inline constexpr char not_converted[] = "not converted";
// An argument of the command line, which converts nothing.
inline constexpr char refused[] = "refused";
}  // namespace step

// Why, where the system has no words of its own for it.
namespace reason {
inline constexpr char not_regular[] = "not a regular file";
inline constexpr char symbolic_link[] = "symbolic link";
inline constexpr char is_standard_output[] = "it is the standard output";
inline constexpr char is_standard_error[] = "it is the standard error";
inline constexpr char changed_while_read[] = "file changed while being read";
inline constexpr char changed_while_converted[] =
    "file changed while being converted";
inline constexpr char owner_not_kept[] = "its owner cannot be kept";
// On Windows, where the owner's account is known: an ordinary user cannot
// give a file to another owner, such as the Administrators group that an
// elevated installer leaves as the owner of what it installs.
inline constexpr char owner_not_kept_as_user[] =
    "its owner cannot be kept (owned by <owner>; run it as administrator to "
    "keep it)";
inline constexpr char group_not_kept[] = "its group cannot be kept";
inline constexpr char access_not_kept[] = "its access cannot be kept";
// On Windows: a mandatory integrity label or resource attributes.
inline constexpr char label_not_kept[] = "its label cannot be kept";
// On Windows, where a share's server answered that the rename failed and
// could not be asked whether it did: both files are left.
inline constexpr char rename_unknown[] =
    "rename not confirmed; the converted text is left in <copy>";
// The same, where the copy could not be made read-only either, which is
// what keeps later runs from removing it.
inline constexpr char rename_unknown_unmarked[] =
    "rename not confirmed; the converted text is left in <copy>, which "
    "could not be made read-only (attrib +R it to keep it)";
// On Windows: EFS encryption, NTFS compression.
inline constexpr char encryption_not_kept[] = "its encryption cannot be kept";
inline constexpr char compression_not_kept[] = "its compression cannot be kept";
inline constexpr char flags_not_kept[] = "its file flags cannot be kept";
inline constexpr char immutable[] = "it is immutable";
inline constexpr char append_only[] = "it is append-only";
inline constexpr char directory_append_only[] = "its directory is append-only";
inline constexpr char read_only_mode[] = "read-only (chmod u+w to convert it)";
inline constexpr char read_only_attribute[] =
    "read-only (attrib -R to convert it)";
inline constexpr char not_writable[] = "not writable by you";
inline constexpr char name_cut[] = "name too long for the directory search";
inline constexpr char search_stopped[] = "the search stopped without a reason";
inline constexpr char takes_no_arguments[] =
    "it takes no arguments; start it in the directory to convert";
inline constexpr char takes_no_arguments_in_folder[] =
    "it takes no arguments; start it in the folder to convert";
// A word after an option, such as --help --version.
inline constexpr char options_not_combined[] =
    "options are not combined with other arguments";
}  // namespace reason

// The subject of the line about standard output.
inline constexpr char standard_output_subject[] = "stdout";

// What a run did not do, gathered for the line at its end.
struct run_shortfall {
  std::size_t files = 0;                 // not converted
  std::vector<std::string> first_files;  // the first few of them, in order
  bool search_incomplete = false;
  bool renames_not_synced = false;
  bool output_incomplete = false;
};

// How many names the line at the end shows before "and N more".
inline constexpr std::size_t names_in_summary = 5;

// Notes a file that was not converted.
void note_not_converted(run_shortfall& shortfall, const std::string& name);

// The line at the end, without its line feed, or an empty string when
// everything was done:
//   tidy_paths: 7 files not converted: a.txt, b.txt, c.txt, d.txt, e.txt
//   and 2 more; directory not fully searched
std::string summary_line(const run_shortfall& shortfall);

// The library's own line, where it started with a display and the run was
// interrupted.
inline constexpr char library_signal_line[] =
    "Shutting down Allegro due to signal #<number>";

// The summary's parts, each the whole line where it stands alone, and the
// placeholder of a file's name in them.
inline constexpr char any_name[] = "<name>";
inline constexpr char summary_files[] = "<count> files not converted: <names>";
inline constexpr char summary_one_file[] = "1 file not converted: <name>";
inline constexpr char summary_more[] = " and <count> more";
inline constexpr char summary_search[] = "directory not fully searched";
inline constexpr char summary_renames[] = "renames not synced";
inline constexpr char summary_output[] = "standard output incomplete";

// The line of a run that an ending signal cut short, after the library's:
// the files of its unfinished batch and the one in turn, which keep their
// old content, the first few named as in the summary, then " and <count>
// more".
inline constexpr char interrupted_files[] =
    "interrupted; <count> files left as they were: <names>";
inline constexpr char interrupted_one_file[] =
    "interrupted; 1 file left as it was: <name>";

// The reason of a file whose owner, `account` ("BUILTIN\Administrators"),
// the new file could not be given.
std::string owner_not_kept_text(const std::string& account);

// The reason of a file whose rename is not known to have been done or
// not, with the name of the new file, `copy`, left beside it, and whether
// that was made read-only (`marked`).
std::string rename_unknown_text(const std::string& copy, bool marked);

#endif  // TIDY_PATHS_DIAGNOSTICS_H_
