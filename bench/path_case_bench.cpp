// Throughput of the three passes alone on three shapes of text: with
// their diagnostics made and written to /dev/null, and, as "_unseen",
// with none made, as when standard output is /dev/null. The "portable"
// rows take the code that every processor has, even where AVX2 is
// there: SSE2 on x86, the plain classifier elsewhere and in a build with
// TIDY_PATHS_PLAIN_VECTORS, so that two builds on one machine show what
// the plain code costs against SSE2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "path_case.h"
#include "repeated_text.h"

namespace {

void run_passes(benchmark::State& state, bool seen, const std::string& input,
                vector_width width) {
  int null_fd = open("/dev/null", O_WRONLY);
  console_output out(null_fd);
  out.discarding = !seen;
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = input;
    state.ResumeTiming();
    normalize_path_text(text, out, width);
    flush_console(out);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
  close(null_fd);
}

const std::size_t text_size = 4u << 20;

void path_dense(benchmark::State& state, bool seen,
                vector_width width = widest_vectors()) {
  run_passes(state, seen,
             repeat_to_size("bitmap = Gfx\\Sprites\\HERO12.PCX\n"
                            "load C:\\Games\\Music\\THEME1.MID Sfx\\Jump.WAV\n",
                            text_size),
             width);
}

void no_slashes(benchmark::State& state, bool seen,
                vector_width width = widest_vectors()) {
  run_passes(state, seen,
             repeat_to_size("Plain Text Without Any Path In It At "
                            "All, Just Words And Commas.\n",
                            text_size),
             width);
}

void capital_runs(benchmark::State& state, bool seen,
                  vector_width width = widest_vectors()) {
  run_passes(state, seen,
             repeat_to_size(
                 std::string(200, 'A') + "\\" + std::string(200, 'B') + "\n",
                 text_size),
             width);
}

}  // namespace

BENCHMARK_CAPTURE(path_dense, seen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(path_dense, unseen, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(no_slashes, seen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(capital_runs, seen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(capital_runs, unseen, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(path_dense, seen_portable, true, vector_width::portable)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(path_dense, unseen_portable, false, vector_width::portable)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(no_slashes, seen_portable, true, vector_width::portable)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(capital_runs, unseen_portable, false, vector_width::portable)
    ->Unit(benchmark::kMillisecond);
