// The passes built for AVX2, where the build and the processor have it.
#ifndef TIDY_PATHS_PATH_CASE_AVX2_H_
#define TIDY_PATHS_PATH_CASE_AVX2_H_

#include <string>

#include "console_output.h"

// Whether this build has them and this processor runs them.
bool has_avx2_passes();

// The three passes over a text of at least three bytes; only where
// has_avx2_passes().
bool normalize_with_avx2(std::string& text, console_output& out);

#endif  // TIDY_PATHS_PATH_CASE_AVX2_H_
