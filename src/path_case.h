// The three passes that tidy the path-like parts of a loaded text: each
// backslash becomes a slash, then the path components next to each slash
// are lowered to ASCII lower case within a fixed reach.
#ifndef TIDY_PATHS_PATH_CASE_H_
#define TIDY_PATHS_PATH_CASE_H_

#include <cstddef>
#include <string>

#include "console_output.h"
#include "scan_reach.h"

// The vector code that the passes run: what every processor of the
// target has (SSE2 on x86), or AVX2 where the processor has it.
enum class vector_width { portable, avx2 };

// The widest that this processor runs.
vector_width widest_vectors();

// Runs the three passes below, each over the whole text, in this order.
// The text is expected to be empty or to end with a line feed, as loading
// leaves it; its length never changes. Returns whether any byte changed.
bool normalize_path_text(std::string& text, console_output& out);

// The same with the vector code chosen, for comparing them; a width that
// the processor or the build lacks falls back to the portable code.
bool normalize_path_text(std::string& text, console_output& out,
                         vector_width width);

// Turns each backslash before the last byte into a slash.
void replace_backslashes(std::string& text);

// For each slash, lowers the letters before it back to a space or slash.
void lower_before_slashes(std::string& text, console_output& out);

// For each slash, lowers the letters after it up to a line feed, slash,
// space or equals sign.
void lower_after_slashes(std::string& text, console_output& out);

#endif  // TIDY_PATHS_PATH_CASE_H_
