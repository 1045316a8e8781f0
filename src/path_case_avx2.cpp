// The sweeps of the passes once more, built for AVX2 (with the bit
// instructions that come with it) and used where the processor has it.
//
// Only the functions of the sweeps are built for it: the standard library
// that they call keeps the code of the target, since its inline functions
// are shared with the rest of the program and one built for AVX2 could be
// the one the linker keeps.
#include "path_case_avx2.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "console_output.h"
#include "path_case.h"

#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__)) &&  \
    !defined(TIDY_PATHS_PLAIN_VECTORS)
#include <immintrin.h>

#define TIDY_PATHS_VECTORS avx2_vectors
#define TIDY_PATHS_AVX2 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt,bmi,bmi2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi,bmi2")
#endif
#include "path_sweeps.h"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool has_avx2_passes() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

bool normalize_with_avx2(std::string& text, console_output& out) {
  return avx2_vectors::normalize_in_sweeps(text, out);
}
#else
bool has_avx2_passes() {
  return false;
}

bool normalize_with_avx2(std::string&, console_output&) {
  return false;
}
#endif
