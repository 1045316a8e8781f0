// A plain model of the three passes, written straight from their rules one
// position at a time, to check the real ones against.
#ifndef TIDY_PATHS_PATH_CASE_MODEL_H_
#define TIDY_PATHS_PATH_CASE_MODEL_H_

#include <string>

// Rewrites `text` as the passes do and returns their diagnostics.
std::string model_normalize_path_text(std::string& text);

#endif  // TIDY_PATHS_PATH_CASE_MODEL_H_
