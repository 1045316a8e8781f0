// Throughput of text mode's line ends, as the Windows program writes its
// commentary and its files and reads its files: each code on a
// commentary, a line feed every eight bytes, and on lines of a game's
// data file with CR LF line ends.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "repeated_text.h"
#include "text_mode.h"

namespace {

const std::size_t text_size = 4u << 20;

const std::string& commentary() {
  static const std::string text = repeat_to_size(
      "\n...PARSING...\n\n...PARSING2...\n\n...PARSING3...\n"
      "\n...PARSING4...\n\n...PARSING5...\n\n...PARSING6...\n",
      text_size);
  return text;
}

const std::string& data_lines() {
  static const std::string text = repeat_to_size(
      "bitmap = Gfx\\Sprites\\HERO12.PCX\r\n"
      "load C:\\Games\\Music\\THEME1.MID Sfx\\Jump.WAV\r\n",
      text_size);
  return text;
}

bool runs_here(line_end_code code) {
  return code == line_end_code::bytewise || code == fastest_line_end_code();
}

void add(benchmark::State& state, line_end_code code, const std::string& text) {
  if (!runs_here(code)) {
    state.SkipWithError("this processor lacks that code");
    return;
  }
  std::vector<char> room(2 * text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        add_carriage_returns(text.data(), text.size(), room.data(), code));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void drop(benchmark::State& state, line_end_code code) {
  if (!runs_here(code)) {
    state.SkipWithError("this processor lacks that code");
    return;
  }
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = data_lines();
    state.ResumeTiming();
    benchmark::DoNotOptimize(drop_carriage_returns(text, code));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data_lines().size()));
}

void add_commentary(benchmark::State& state, line_end_code code) {
  add(state, code, commentary());
}

}  // namespace

BENCHMARK_CAPTURE(add_commentary, bytewise, line_end_code::bytewise);
BENCHMARK_CAPTURE(add_commentary, shuffled, line_end_code::shuffled);
BENCHMARK_CAPTURE(drop, bytewise, line_end_code::bytewise);
BENCHMARK_CAPTURE(drop, shuffled, line_end_code::shuffled);
