// A plain model of the three passes, written straight from their rules one
// position at a time, to check the real ones against.
#ifndef TIDY_PATHS_PATH_CASE_MODEL_H_
#define TIDY_PATHS_PATH_CASE_MODEL_H_

#include <string>

// Rewrites `text` as the passes do and returns their diagnostics.
std::string model_normalize_path_text(std::string& text);

// The same for the text alone, without building the diagnostics.
void model_normalize_path_text_alone(std::string& text);

// The diagnostics of the passes, from a short notation: one digit a
// message, '1' for "\n...PARSING...\n", '2' for "\n...PARSING2...\n" and
// so on up to '6'.
std::string diagnostics(const std::string& codes);

#endif  // TIDY_PATHS_PATH_CASE_MODEL_H_
