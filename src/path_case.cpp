/*
 * Chooses between the portable and the AVX2 build of the sweeps, and deals here with texts too
 * short for either.
 */
#include "path_case.h"

#include <string>

#include "console_output.h"
#include "path_case_avx2.h"

#define TIDY_PATHS_VECTORS portable_vectors
#include "path_sweeps.h"
#undef TIDY_PATHS_VECTORS

using portable_vectors::replace_backslashes_between;

vector_width widest_vectors() {
  return has_avx2_passes() ? vector_width::avx2 : vector_width::portable;
}

void replace_backslashes(std::string& text) {
  // An empty text would make size() - 1 wrap round.
  if (text.size() >= 2)
    replace_backslashes_between(text.data(), text.data() + text.size() - 1);
}

void lower_before_slashes(std::string& text, console_output& out) {
  // Visited slashes lie at positions 1 to size - 2, so shorter texts have none; `false` leaves
  // backslashes alone.
  if (text.size() >= 3)
    portable_vectors::sweep_before_slashes(text, out, false);
}

void lower_after_slashes(std::string& text, console_output& out) {
  if (text.size() >= 3)
    portable_vectors::sweep_after_slashes(text, out);
}

bool normalize_path_text(std::string& text, console_output& out) {
  return normalize_path_text(text, out, widest_vectors());
}

bool normalize_path_text(std::string& text, console_output& out,
                         vector_width width) {
  if (text.size() < 3) {
    // Must come before the replacement, which removes what it looks for: `\a` becomes `/a` and
    // gives true, while a lone `\` stays and gives false.
    bool changed = portable_vectors::has_backslash(text);
    replace_backslashes(text);
    return changed;
  }
  if (width == vector_width::avx2 && has_avx2_passes())
    return normalize_with_avx2(text, out);
  return portable_vectors::normalize_in_sweeps(text, out);
}
