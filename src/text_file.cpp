// What loading and saving do on every platform, put together from the
// steps in saving.h that each platform takes with its own calls.
#include "text_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

#include "diagnostics.h"
#include "saving.h"
#include "signals.h"

std::string file_error_text(int error) {
  switch (error) {
    case file_not_regular:
      return reason::not_regular;
    case file_changed_while_read:
      return reason::changed_while_read;
    case file_changed_while_converted:
      return reason::changed_while_converted;
    case file_owner_not_kept:
      return reason::owner_not_kept;
    case file_group_not_kept:
      return reason::group_not_kept;
    case file_access_not_kept:
      return reason::access_not_kept;
    case file_read_only:
#ifdef _WIN32
      return reason::read_only_attribute;
#else
      return reason::read_only_mode;
#endif
    case file_not_writable:
      return reason::not_writable;
    case file_label_not_kept:
      return reason::label_not_kept;
    case file_immutable:
      return reason::immutable;
    case file_append_only:
      return reason::append_only;
    case file_directory_append_only:
      return reason::directory_append_only;
    case file_flags_not_kept:
      return reason::flags_not_kept;
    case file_name_cut:
      return reason::name_cut;
    case file_encryption_not_kept:
      return reason::encryption_not_kept;
    case file_compression_not_kept:
      return reason::compression_not_kept;
    case file_is_symbolic_link:
      return reason::symbolic_link;
    default:
      return system_error_text(error);
  }
}

std::string file_error_text(int error, const char* name,
                            const std::string& copy) {
  if (error == file_rename_unknown || error == file_rename_unknown_unmarked)
    return rename_unknown_text(copy, error == file_rename_unknown);
  if (error == file_owner_not_kept) {
    std::string account = owner_account_of(name);
    if (!account.empty())
      return owner_not_kept_text(account);
  }
  return file_error_text(error);
}

bool is_same_file(const file_identity& a, const file_identity& b) {
  return a.device == b.device && a.index == b.index;
}

bool is_as_loaded(const file_state& seen, const file_state& now) {
  return is_same_file(seen.identity, now.identity) && seen.size == now.size &&
         seen.modified == now.modified && seen.changed == now.changed;
}

loaded_file::~loaded_file() {
  close_file(file);
}

int open_text_file(const char* name, loaded_file& loaded) {
  close_file(loaded.file);
  loaded.file = no_file;
  native_file file;
  int error = open_regular_file(name, file, loaded.seen);
  if (error == 0)
    loaded.file = file;
  return error;
}

int read_text_file(std::string& text, loaded_file& loaded) {
  text.clear();
  int error = read_exactly(loaded.file, loaded.seen.size, text);
  if (error != 0) {
    close_file(loaded.file);
    loaded.file = no_file;
    text.clear();
    text.shrink_to_fit();
    return error;
  }
  bool as_read = settle_line_ends(text);
  bool ends_a_line = text.empty() || text.back() == '\n';
  loaded.writes_back_as_read = as_read && ends_a_line;
  if (!ends_a_line)
    text.push_back('\n');
  return 0;
}

int load_text_file(const char* name, std::string& text, loaded_file& loaded) {
  text.clear();
  int error = open_text_file(name, loaded);
  return error != 0 ? error : read_text_file(text, loaded);
}

bool holds_loaded_bytes(const std::string&, const loaded_file& loaded) {
  return loaded.writes_back_as_read;
}

bool batch_is_full(const save_batch& batch) {
  return batch.files.size() >= batch.most_files ||
         batch.bytes >= batch.most_bytes;
}

std::string next_hidden_name(save_batch& batch, const std::string& directory) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%06x", batch.next_suffix++ & 0xffffffu);
  return directory + ".tidy_paths-" + suffix;
}

bool is_hidden_name(std::string_view name) {
  constexpr std::string_view prefix = ".tidy_paths-";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
    return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

int join_batch(save_batch& batch, staged_file& file, std::size_t bytes,
               int error) {
  if (error != 0) {
    close_and_unlink(file);
    return error;
  }
  batch.bytes += bytes;
  batch.files.push_back(std::move(file));
  note_file_in_batch(batch.files.back().name);
  return 0;
}

namespace {

// Whether two open files hold the same bytes, compared a block at a time
// from their start, so that neither has to be held in memory whole.
bool same_bytes(native_file a, native_file b) {
  const std::size_t block = 65536;
  std::vector<char> left(block);
  std::vector<char> right(block);
  for (std::uint64_t at = 0;; at += block) {
    std::size_t got = 0;
    std::size_t also = 0;
    if (read_at(a, at, left.data(), block, got) != 0 ||
        read_at(b, at, right.data(), block, also) != 0 || got != also ||
        std::memcmp(left.data(), right.data(), got) != 0) {
      return false;
    }
    if (got < block)
      return true;
  }
}

// Whether the file that `name` stands for holds the bytes of the open file
// `replacement` already, as after another run of this program.
bool holds_new_text(const char* name, native_file replacement) {
  native_file file;
  file_state state;
  if (open_regular_file(name, file, state) != 0)
    return false;
  bool same = same_bytes(file, replacement);
  close_file(file);
  return same;
}

// Whether a look at a staged file's name must go past the file system's
// cache; Windows keeps no directories for its saves.
bool needs_fresh_look(const save_batch& batch, const staged_file& file) {
  return file.directory_index < batch.directories.size() &&
         batch.directories[file.directory_index].caches_attributes;
}

// Replacing one name of a file that has several changes the file's
// metadata time (its count of names drops), and its other names in the
// batch would then look changed by another program. Each of them that was
// as loaded up to that rename is looked at once more, and takes the time
// that the rename gave it, if nothing else about it changed.
void carry_own_change(save_batch& batch, std::size_t replaced,
                      const file_state& before) {
  for (std::size_t i = replaced + 1; i < batch.files.size(); ++i) {
    staged_file& other = batch.files[i];
    file_state now;
    if (!is_as_loaded(other.seen, before) ||
        look_at_name(other.name.c_str(), needs_fresh_look(batch, other), now) !=
            0) {
      continue;
    }
    if (is_same_file(now.identity, before.identity) &&
        now.size == before.size && now.modified == before.modified &&
        now.links < before.links) {
      other.seen.changed = now.changed;
      other.seen.links = now.links;
    }
  }
}

// A file changed by another program since it was loaded keeps that
// change: its new file is dropped, and it is reported, unless it holds
// the new text already.
int replace_original(save_batch& batch, std::size_t index) {
  staged_file& file = batch.files[index];
  file_state now;
  int error = original_as_loaded(batch, file, now);
  if (error == 0)
    error = rename_over_original(batch, file);
  if (error == 0 && now.links > 1)
    carry_own_change(batch, index, now);
  return error == file_holds_new_text ? 0 : error;
}

}  // namespace

int original_as_loaded(const save_batch& batch, const staged_file& file,
                       file_state& now) {
  bool fresh = needs_fresh_look(batch, file);
  int error = look_at_name(file.name.c_str(), fresh, now);
  // A name looked at while another program renames a file over it may
  // still lead to the file it is losing, which has no name left by then:
  // the look is taken again once the rename is through.
  for (int tries = 0; error == 0 && now.links == 0 && tries < 1000; ++tries) {
    std::this_thread::yield();
    error = look_at_name(file.name.c_str(), fresh, now);
  }
  if (error != 0)
    return error;
  if (is_as_loaded(file.seen, now))
    return 0;
  return holds_new_text(file.name.c_str(), file.file)
             ? file_holds_new_text
             : file_changed_while_converted;
}

std::vector<save_failure> complete_saves(save_batch& batch) {
  std::vector<save_failure> failures;
  std::vector<int> errors = make_batch_durable(batch);
  hold_ending_signals(true);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    int error = errors[i] != 0 ? errors[i] : replace_original(batch, i);
    close_and_unlink(batch.files[i]);
    if (error != 0)
      failures.push_back({batch.files[i].name, error, batch.files[i].left_as});
  }
  forget_batch_files();
  hold_ending_signals(false);
  batch.files.clear();
  batch.bytes = 0;
  return failures;
}
