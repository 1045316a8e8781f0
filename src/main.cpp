// tidy_paths: rewrites the "*.txt" files of the current directory so that
// the Windows-style paths in them suit a case-sensitive file system.
#include <allegro.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "command_line.h"
#include "console_output.h"
#include "diagnostics.h"
#include "path_case.h"
#include "search_names.h"
#include "signals.h"
#include "system_libraries.h"
#include "text_file.h"
#include "unwritable_files.h"

namespace {

// A line on standard error, written as standard output is, so that a
// console shows the names in it as they are.
void write_error_line(std::initializer_list<const char*> parts) {
  static console_output err(2, 4096);
  for (const char* part : parts)
    gather_text(err, part, std::strlen(part));
  gather_text(err, "\n");
  flush_console(err);
}

void report(console_output& out, const char* name, const char* what,
            const char* reason) {
  flush_console(out);
  write_error_line({"tidy_paths: ", name, ": ", what, ": ", reason});
}

// The same for a file that is left unconverted, noted for the run's end.
void report_not_converted(console_output& out, run_shortfall& shortfall,
                          const char* name, const char* what, int error,
                          const std::string& copy = {}) {
  report(out, name, what, file_error_text(error, name, copy).c_str());
  note_not_converted(shortfall, name);
}

void write_progress_line(console_output& out, const char* label,
                         const char* name) {
  gather_text(out, label, std::strlen(label));
  gather_text(out, name, std::strlen(name));
  gather_text(out, "\n");
  flush_console(out);
}

// The files that standard output and standard error write to, so that a
// log redirected into a matching name is never taken for input: it would
// be converted while it is written, and the rest of the commentary would
// go to a file that no longer has a name.
struct own_outputs {
  file_identity out;
  file_identity err;
  bool out_is_file = false;
  bool err_is_file = false;
};

own_outputs find_own_outputs() {
  own_outputs own;
  own.out_is_file = identity_of_stream(1, own.out);
  own.err_is_file = identity_of_stream(2, own.err);
  return own;
}

// Why an entry is left alone, or nullptr when it is to be converted.
// Only regular files are taken: a FIFO would block the run, a device
// could be read without end, and a symbolic link could lead out of the
// directory. Skipping is no failure.
const char* reason_to_skip(entry_kind kind, const file_identity& entry,
                           const own_outputs& own) {
  switch (kind) {
    case entry_kind::symbolic_link:
      return reason::symbolic_link;
    case entry_kind::other:
      return reason::not_regular;
    default:
      break;
  }
  if (own.out_is_file && is_same_file(entry, own.out))
    return reason::is_standard_output;
  if (own.err_is_file && is_same_file(entry, own.err))
    return reason::is_standard_error;
  return nullptr;
}

// What the turns of the files share: the commentary, the run's own
// outputs, the batch that saved files wait in, the one text buffer, and
// what was not done.
struct run_state {
  console_output& out;
  const own_outputs& own;
  save_batch& batch;
  std::string& text;
  run_shortfall& shortfall;
};

// Puts the files of the batch in place and reports those that could not
// be.
void complete_batch(run_state& run) {
  for (const save_failure& failure : complete_saves(run.batch)) {
    report_not_converted(run.out, run.shortfall, failure.name.c_str(),
                         step::not_rewritten, failure.error, failure.copy);
  }
}

// Examines an entry before its turn: returns whether it is to be opened,
// else reports why it is skipped, or gives in `error` why it could not be
// examined.
bool examine_for_turn(console_output& out, const char* name,
                      const own_outputs& own, int& error) {
  file_identity entry;
  entry_kind kind = examine_entry(name, entry, error);
  if (kind == entry_kind::missing)
    return false;
  if (const char* reason = reason_to_skip(kind, entry, own)) {
    report(out, name, step::skipped, reason);
    return false;
  }
  return true;
}

// How far a file's turn went: its failure code, 0 where it should not
// have been converted or was, with the step that failed, and whether the
// file was loaded.
struct file_turn {
  int error = 0;
  const char* failed_step = step::not_read;
  bool read = false;
};

// One file's turn: look, load, echo, convert, save; the saved file is put
// in place with the rest of its batch, once the file is closed, which
// Windows needs to replace it. `turn` tells how far it went, kept up to
// date as it goes, so that it tells also where memory ran out on the way.
void take_turn(run_state& run, const char* name, std::uint64_t found_size,
               file_turn& turn) {
  console_output& out = run.out;
  const own_outputs& own = run.own;
  std::string& text = run.text;
  int& error = turn.error;
  // An entry is examined before it is opened, unless what the search saw
  // of it tells that the open can reach no device and follow no link;
  // then the open file says which file it is, and one that cannot be
  // opened is examined after all, so that it is reported as it would
  // have been.
  bool examined = !may_open_unexamined(found_size);
  if (examined && !examine_for_turn(out, name, own, error))
    return;
  // From here on an interrupted run names it as left as it was, until it
  // joins the batch, which names it too until it is put in place: from
  // its open, where a signal may come before the run knows what it opened.
  note_file_in_turn(name);
  loaded_file loaded;
  int opened = open_text_file(name, loaded);
  if (opened != 0 && !examined) {
    if (!examine_for_turn(out, name, own, error))
      return;
    examined = true;
  } else if (opened == file_is_symbolic_link &&
             !examine_for_turn(out, name, own, error)) {
    // It became a link after it was looked at, and is skipped as one.
    return;
  }
  // An entry that the look found to be no link and that its open still
  // refuses as one has failed to open.
  if (opened == file_is_symbolic_link)
    opened = ELOOP;
  if (const char* reason = examined
                               ? nullptr
                               : reason_to_skip(entry_kind::regular_file,
                                                loaded.seen.identity, own)) {
    report(out, name, step::skipped, reason);
    return;
  }
  write_progress_line(out, "\nLoading File:", name);
  if (opened != 0) {
    error = opened;
    return;
  }
  error = read_text_file(text, loaded);
  if (error != 0)
    return;
  turn.read = true;
  gather_text(out, text.data(), text.size());
  write_progress_line(out, "\nParsing File:", name);
  bool changed = normalize_path_text(text, out);
  // A file that would be written back byte for byte keeps its inode, its
  // times and its hard links, and costs no write.
  if (!changed && holds_loaded_bytes(text, loaded))
    return;
  turn.failed_step = step::not_rewritten;
  error = save_text_file(name, text, loaded, run.batch);
  // The new files of the batch each hold a second copy of a file until
  // they are renamed over their originals: on a volume that is nearly
  // full, the batch is put in place, which frees the originals' room, and
  // the file tried again on its own.
  if (error != 0 && is_out_of_space(error) && !run.batch.files.empty()) {
    complete_batch(run);
    error = save_text_file(name, text, loaded, run.batch);
  }
}

// The same, reporting the file that is not converted, also where memory
// that it needs cannot be had: its original is left as it was, and the run
// goes on.
void convert_file(run_state& run, const char* name, std::uint64_t found_size) {
  file_turn turn;
  try {
    take_turn(run, name, found_size, turn);
  } catch (const std::bad_alloc&) {
    std::string().swap(run.text);
    turn.failed_step = turn.read ? step::not_rewritten : step::not_read;
    turn.error = file_out_of_memory;
  }
  forget_file_in_turn();
  if (turn.error != 0) {
    report_not_converted(run.out, run.shortfall, name, turn.failed_step,
                         turn.error);
  }
}

// What the search looks for: every name that ends in ".txt", which the
// pattern without its star is.
constexpr char search_pattern[] = "*.txt";
constexpr const char* search_extension = search_pattern + 1;

// Whether a name that the search found is to be converted; `bytes` is
// what the record held of it. Only an entry of this directory, by its own
// name, is ever opened.
bool take_found_name(console_output& out, const std::string& name,
                     std::size_t bytes, run_shortfall& shortfall) {
  // A name that the record could not hold whole is what is left of
  // another: taken only if it still matches, for then it names a file
  // that the search would find itself.
  bool matches = has_extension(name, search_extension);
  if (may_be_cut_by_search(bytes, sizeof al_ffblk::name) && !matches) {
    report_not_converted(out, shortfall, name.c_str(), step::not_read,
                         file_name_cut);
    return false;
  }
  // Windows matches the pattern against each file's short name too, so
  // that "LEVEL.TXTZ" is found as "LEVEL~1.TXT".
  return matches;
}

// Reports each file that the search left out because the runner may not
// write it: one that a listing found and the search did not hand over.
// The directory is listed before the search and again after it, for a
// file may lose its write permission while the run goes on, before the
// search reaches it; one of the first listing that is gone since was
// left out of nothing.
void report_left_out(console_output& out,
                     const std::vector<unwritable_file>& before,
                     const std::unordered_set<std::string>& handed_over,
                     run_shortfall& shortfall) {
  std::vector<unwritable_file> left_out =
      list_unwritable_files(search_extension, handed_over);
  std::unordered_set<std::string> listed_after;
  for (const unwritable_file& file : left_out)
    listed_after.insert(file.name);
  for (const unwritable_file& file : before) {
    file_identity identity;
    int error;
    if (listed_after.count(file.name) == 0 &&
        examine_entry(file.name.c_str(), identity, error) !=
            entry_kind::missing) {
      left_out.push_back(file);
    }
  }
  for (const unwritable_file& file : left_out) {
    if (handed_over.count(file.name) != 0)
      continue;
    if (file.skipped != nullptr) {
      report(out, file.name.c_str(), step::skipped, file.skipped);
    } else {
      report_not_converted(out, shortfall, file.name.c_str(),
                           step::not_converted, file.reason);
    }
  }
}

// Answers a command line with arguments, before anything else is done,
// and touches no file: returns the exit status, or -1 for the run. Where
// the program has a console window of its own (a double-click, a folder
// dropped on it), it waits for a key so that the answer can be read.
int answer_arguments(int argc, char* argv[]) {
  const command_line_reading reading =
      read_command_line(program_arguments(argc, argv));
  const command_line_request request = reading.request;
  if (request == command_line_request::convert)
    return -1;
  console_output out(1, 4096);
  int status = 0;
  if (request == command_line_request::refused) {
    report(out, shown_argument(reading.argument).c_str(), step::refused,
           reading.reason);
    status = 2;
  } else {
    std::string text = request == command_line_request::usage
                           ? usage_text(own_usage())
                           : version_text;
    gather_text(out, text.data(), text.size());
    flush_console(out);
    if (out.error != 0) {
      write_error_line({"tidy_paths: ", standard_output_subject, ": ",
                        std::strerror(out.error)});
      status = 1;
    }
  }
  if (answer_waits_for_key()) {
    prepare_console();
    pause_for_key();
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (int status = answer_arguments(argc, argv); status >= 0)
    return status;
  load_libraries_from_system_only();
  prepare_console();
  // What the run sets up once, for all that follows: its signals, and the
  // descriptors for the new files of its batches.
  start_run_signals();
  allow_descriptors_for_batches();
  const own_outputs own = find_own_outputs();
  console_output out(1);
  // Written to /dev/null, the commentary costs nothing; the files come
  // out the same.
  out.discarding = discards_output(1);
  gather_text(out, "\nConverting to lower case...\n");

  start_game_library();

  run_shortfall shortfall;
  // Saving replaces directory entries while the search is under way, and a
  // replaced entry may be listed again; each name is taken once.
  std::unordered_set<std::string> handed_over;
  save_batch batch;
  // One buffer for every file: the pages that the kernel has handed over
  // for one file serve the files after it, where a new buffer for each
  // file would have its pages faulted in again, one by one, as it is read.
  std::string text;
  // Listed before any file is converted, and reported once the search is
  // done.
  const std::vector<unwritable_file> unwritable =
      list_unwritable_files(search_extension, handed_over);
  run_state run{out, own, batch, text, shortfall};
  struct al_ffblk record;
  errno = 0;
  int found = al_findfirst(search_pattern, &record, FA_ARCH);
  while (found == 0) {
    std::string name = name_from_search(record.name);
    if (handed_over.insert(name).second &&
        take_found_name(out, name, std::strlen(record.name), shortfall)) {
      convert_file(run, name.c_str(), al_ffblk_get_size(&record));
    }
    if (batch_is_full(batch))
      complete_batch(run);
    errno = 0;
    found = al_findnext(&record);
  }
  if (search_ended_early(found, errno)) {
    report(out, ".", step::not_searched,
           errno != 0 ? std::strerror(errno) : reason::search_stopped);
    shortfall.search_incomplete = true;
  }
  al_findclose(&record);
  complete_batch(run);
  report_left_out(out, unwritable, handed_over, shortfall);
  // The run is done only once its renames are durable too.
  for (const save_failure& failure : finish_saves(batch)) {
    report(out, failure.name.c_str(), step::not_synced,
           system_error_text(failure.error).c_str());
    shortfall.renames_not_synced = true;
  }

  gather_text(out, "\nLower case conversion completed!\n\n");
  flush_console(out);
  if (out.error != 0) {
    write_error_line({"tidy_paths: ", standard_output_subject, ": ",
                      std::strerror(out.error)});
    shortfall.output_incomplete = true;
  }
  // A file's own line may have scrolled away among the commentary; this
  // one is the last before the pause.
  std::string summary = summary_line(shortfall);
  if (!summary.empty())
    write_error_line({summary.c_str()});
  pause_for_key();
  finish_game_library();
  return summary.empty() ? 0 : 1;
}
END_OF_MAIN()
