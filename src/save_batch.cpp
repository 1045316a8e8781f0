// Saving on every platform: a file's new text goes into a new file of
// its directory, which takes what the original carries, and waits in a
// batch; the batch is made durable, and each new file then takes its
// original's name, if that is still as loaded. The steps that each
// platform takes with its own calls are in saving-posix.cpp and
// saving-win32.cpp (saving.h).
#include "save_batch.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

#include "saving.h"
#include "signals.h"
#include "text_file.h"

namespace {

// The directory part of `name`, its separator included, or "" for a bare
// name.
std::string directory_of(const std::string& name) {
  std::size_t end = name.find_last_of(directory_separators);
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

// The directory that new files for `name` are made in, learned once a
// run.
int find_directory(save_batch& batch, const std::string& name,
                   std::size_t& index) {
  std::string path = directory_of(name);
  for (index = 0; index < batch.directories.size(); ++index) {
    if (batch.directories[index].path == path)
      return 0;
  }
  save_directory directory;
  directory.path = path;
  if (int error = open_save_directory(directory))
    return error;
  batch.directories.push_back(std::move(directory));
  return 0;
}

// The last step of saving a file: the new file joins the batch with the
// `bytes` written to it, unless saving failed (`error`), when it goes
// again. Returns `error`.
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
// cache (never on Windows, where each look opens the file, which asks its
// file system).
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

int write_all(native_file file, const char* data, std::size_t size) {
  while (size > 0) {
    std::size_t written = 0;
    if (int error = write_some(file, data, size, written))
      return error;
    data += written;
    size -= written;
  }
  return 0;
}

int save_text_file(const char* name, const std::string& text,
                   const loaded_file& loaded, save_batch& batch) {
  // A file changed since it was loaded is seen when its new file is to
  // be put in place, and then kept.
  staged_file file;
  file.name = name;
  file.seen = loaded.seen;
  int error = find_directory(batch, file.name, file.directory_index);
  if (error == 0) {
    error = refusal_of_replacing(loaded,
                                 batch.directories[file.directory_index], file);
  }
  if (error != 0)
    return error;
  error = create_replacement(batch, loaded, file);
  if (error == 0)
    error = write_file_text(file.file, text);
  if (error == 0)
    error = keep_attributes(loaded, file);
  return join_batch(batch, file, text.size(), error);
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
