// libFuzzer target for the passes: any text ending with a line feed keeps
// its length, keeps no backslash before its last byte, has only A to Z
// lowered, and comes out, with its diagnostics, as the plain model says,
// from the portable code and from the wider code where the processor has
// it; with output that nobody sees, the same text and nothing written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "console_output.h"
#include "path_case.h"
#include "path_case_model.h"

namespace {

void check(bool condition) {
  if (!condition)
    std::abort();
}

// The diagnostics go to a file in memory, read back after each input.
std::string diagnostics_of(std::string& text, vector_width width,
                           bool discarding) {
  static int sink = memfd_create("diagnostics", 0);
  static console_output out(sink);
  check(sink >= 0);
  out.discarding = discarding;
  check(ftruncate(sink, 0) == 0);
  std::string before = text;
  bool changed = normalize_path_text(text, out, width);
  check(changed == (text != before));
  flush_console(out);
  check(out.error == 0);
  off_t size = lseek(sink, 0, SEEK_CUR);
  std::string written(static_cast<std::size_t>(size), '\0');
  check(pread(sink, written.data(), written.size(), 0) == size);
  check(lseek(sink, 0, SEEK_SET) == 0);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string before(reinterpret_cast<const char*>(data), size);
  if (before.empty() || before.back() != '\n')
    before += '\n';

  std::string model = before;
  std::string model_log = model_normalize_path_text(model);
  for (vector_width width : {vector_width::portable, widest_vectors()}) {
    std::string unseen = before;
    check(diagnostics_of(unseen, width, true).empty());
    check(unseen == model);
    std::string text = before;
    std::string log = diagnostics_of(text, width, false);

    check(text.size() == before.size());
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      check(text[i] != '\\');
      char was = before[i];
      if (text[i] != was && !(was == '\\' && text[i] == '/')) {
        check(was >= 'A' && was <= 'Z' && text[i] == was + ('a' - 'A'));
      }
    }
    check(text.back() == before.back());
    check(text == model);
    check(log == model_log);
  }
  return 0;
}
