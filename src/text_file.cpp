// What loading and saving share on every platform.
#include "text_file.h"

std::string file_error_text(int error) {
  switch (error) {
    case file_not_regular:
      return "not a regular file";
    case file_changed_while_read:
      return "file changed while being read";
    case file_changed_while_converted:
      return "file changed while being converted";
    default:
      return system_error_text(error);
  }
}

bool is_same_file(const file_identity& a, const file_identity& b) {
  return a.device == b.device && a.index == b.index;
}

bool batch_is_full(const save_batch& batch) {
  return batch.files.size() >= batch.most_files ||
         batch.bytes >= batch.most_bytes;
}
