// What loading does on every platform, put together from the steps in
// saving.h that each platform takes with its own calls, and the words of
// the failures of loading and saving.
#include "text_file.h"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "diagnostics.h"
#include "huge_pages.h"
#include "saving.h"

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

namespace {

// One spare byte of room tells a file that grew from one that did not. A
// read that stops short just at that size has met the end, and needs no
// second read to say so; a file that grows after it is seen when saving
// looks at the file once more. The buffer is filled straight from the
// file, never cleared first.
int read_exactly(native_file file, std::uint64_t size, std::string& text) {
  if (size >= SIZE_MAX / 2)
    return file_too_large;
  int error = 0;
  auto fill = [file, size, &error](char* data, std::size_t room) {
    ask_for_huge_pages(data, room);
    std::size_t got = 0;
    while (got < room) {
      std::size_t n = 0;
      error = read_some(file, data + got, room - got, n);
      if (error != 0)
        return std::size_t{0};
      if (n == 0)
        break;
      got += n;
      if (got == size)
        break;
    }
    if (got != size)
      error = file_changed_while_read;
    return got;
  };
  try {
    text.resize_and_overwrite(static_cast<std::size_t>(size) + 1, fill);
  } catch (const std::bad_alloc&) {
    return file_out_of_memory;
  } catch (const std::length_error&) {
    return file_too_large;
  }
  return error;
}

}  // namespace

int read_at(native_file file, std::uint64_t offset, char* data,
            std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    std::size_t n = 0;
    if (int error = read_some_at(file, offset + got, data + got, size - got, n))
      return error;
    if (n == 0)
      break;
    got += n;
  }
  return 0;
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
