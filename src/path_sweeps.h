// The lowering passes as sweeps over the text in blocks of 64 bytes: each
// block is classed once, its runs come from the scanner of its direction,
// and its messages are written in one go. Blocks far from any slash are
// skipped without being classed.
//
// Included once for each width of vector, in a namespace of its own that
// TIDY_PATHS_VECTORS names, by a translation unit built for that width.
#ifndef TIDY_PATHS_PATH_SWEEPS_H_
#define TIDY_PATHS_PATH_SWEEPS_H_

#include <cstdint>
#include <string>
#include <type_traits>

#include "backward_runs.h"
#include "block_messages.h"
#include "byte_classes.h"
#include "console_output.h"
#include "forward_runs.h"

namespace TIDY_PATHS_VECTORS {

// The messages as the output takes them, each in room for a whole copy
// and its terminator.
#ifdef _WIN32
#define TIDY_PATHS_LINE_END "\r\n"
#else
#define TIDY_PATHS_LINE_END "\n"
#endif
#define TIDY_PATHS_MESSAGE(text) \
  TIDY_PATHS_LINE_END "..." text "..." TIDY_PATHS_LINE_END
inline constexpr char slash_before_message[message_size + 1] =
    TIDY_PATHS_MESSAGE("PARSING");
inline constexpr char lowered_before_message[message_size + 1] =
    TIDY_PATHS_MESSAGE("PARSING2");
inline constexpr char stop_before_message[message_size + 1] =
    TIDY_PATHS_MESSAGE("PARSING3");
inline constexpr char slash_after_message[message_size + 1] =
    TIDY_PATHS_MESSAGE("PARSING4");
inline constexpr char lowered_after_message[message_size + 1] =
    TIDY_PATHS_MESSAGE("PARSING5");
inline constexpr char stop_after_message[message_size + 1] =
    TIDY_PATHS_MESSAGE("PARSING6");
#undef TIDY_PATHS_MESSAGE
#undef TIDY_PATHS_LINE_END
static_assert(std::char_traits<char>::length(lowered_after_message) ==
              message_length);

inline constexpr pass_messages before_messages = {
    slash_before_message, slash_before_message, lowered_before_message,
    stop_before_message, message_length - 1};

inline constexpr pass_messages after_messages = {
    lowered_after_message, slash_after_message, stop_after_message,
    stop_after_message, message_length};

// Turns each backslash before the last byte into a slash, from `from` to
// `to`. Branch-free, so that it runs as vector code.
inline void replace_backslashes_between(char* from, char* to) {
  for (char* p = from; p < to; ++p) {
    *p = *p == '\\' ? '/' : *p;
  }
}

// Counts the backslashes of block `k` before the last byte as the slashes
// that they become; the sweep writes them with the lowered letters.
inline void replace_backslashes_in_classes(const std::string& text,
                                           std::size_t k,
                                           byte_classes& classes) {
  classes.replaced = classes.backslash;
  std::size_t start = k * block_size;
  std::size_t last = text.size() - 1;
  if (last >= start && last < start + block_size)
    classes.replaced &= ~(std::uint64_t{1} << (last - start));
  classes.slash |= classes.replaced;
}

// The slashes of block `k` that the passes visit: positions 1 to n-2.
inline std::uint64_t visited_slashes(const std::string& text, std::size_t k,
                                     std::uint64_t slashes) {
  std::size_t start = k * block_size;
  if (start == 0)
    slashes &= ~std::uint64_t{1};
  std::size_t last = text.size() - 1;
  if (last >= start && last < start + block_size) {
    slashes &= ~(std::uint64_t{1} << (last - start));
  }
  return slashes;
}

// Sweeps the blocks of `text` with `scanner`, writing the messages of
// each block and lowering its letters. `view(k, before)` gives block k,
// with the block before it when that was looked at; `resume(k)` the
// first block from k on where a scan may have something to do. Where a
// block and the next have nothing to do, the sweep goes on from there.
// Returns whether it lowered any letter. Without `messages_wanted`, as
// when nobody can see them, no message is written, and what only the
// messages need is not computed either.
template <bool messages_wanted, class scanner_type, class view_type,
          class resume_type>
bool sweep_blocks(std::string& text, console_output& out,
                  const pass_messages& messages, scanner_type& scanner,
                  view_type view, resume_type resume) {
  const std::size_t blocks = block_count(text);
  std::size_t k = resume(0);
  auto current = view(k, nullptr);
  scanner.restart(current);
  std::uint64_t any_lowered = 0;
  std::conditional_t<messages_wanted, event_writer, no_writer> writer(out,
                                                                      messages);
  while (k < blocks) {
    auto next = view(k + 1, &current);
    std::uint64_t lowered = 0;
    if (scanner.has_work(current, next)) {
      block_result result = scanner.scan(current, next);
      writer.add(result.events);
      lowered = result.lowered;
    } else if (next.visited == 0 && k + 2 < blocks) {
      // Only a backslash at the very start of the text is replaced and
      // not visited.
      rewrite_marked(text, k, 0, current.replaced());
      rewrite_marked(text, k + 1, 0, next.replaced());
      k = resume(k + 2);
      current = view(k, nullptr);
      scanner.restart(current);
      continue;
    } else {
      scanner.pass(current, next);
    }
    rewrite_marked(text, k, lowered, current.replaced());
    any_lowered |= lowered;
    current = next;
    ++k;
  }
  writer.finish();
  return any_lowered != 0;
}

// The first block from `k` on where a backward run may be: a run reaches
// back into the block before its slash's at most.
inline std::size_t resume_before_slashes(const std::string& text, std::size_t k,
                                         bool replacing) {
  std::size_t found = next_block_with_slash(text, k, replacing);
  return found == 0 || found == block_count(text) ? found : found - 1;
}

// For each slash, lowers the letters before it back to a space or slash.
// Block k's runs need block k+1, where the slash ending a run may stand.
//
// With `replacing`, the backslashes of each block count as the slashes
// they become when the block is classed, and are written with its lowered
// letters: the first pass in the same sweep, with one write of the block.
//
// Returns whether it lowered any letter.
inline bool sweep_before_slashes(std::string& text, console_output& out,
                                 bool replacing) {
  // Where a sweep goes on after blocks without a slash, neither a line
  // feed before the block nor its stops change what happens.
  auto view = [&text, replacing](std::size_t k, const backward_block* before) {
    byte_classes classes = classify(text, k);
    if (replacing)
      replace_backslashes_in_classes(text, k, classes);
    return backward_view(classes, visited_slashes(text, k, classes.slash),
                         before ? top_bit(before->line_feed()) : 0);
  };
  auto resume = [&text, replacing](std::size_t k) {
    return resume_before_slashes(text, k, replacing);
  };
  backward_scanner scanner;
  return sweep_blocks<true>(text, out, before_messages, scanner, view, resume);
}

// For each slash, lowers the letters after it up to a line feed, slash,
// space or equals sign. A loaded text ends with a line feed, which stops
// every run; the end of the text stops one as well, silently. Returns
// whether it lowered any letter.
inline bool sweep_after_slashes(std::string& text, console_output& out) {
  auto view = [&text](std::size_t k, const forward_block*) {
    forward_block block;
    block.classes = classify(text, k);
    block.visited = visited_slashes(text, k, block.classes.slash);
    return block;
  };
  auto resume = [&text](std::size_t k) {
    return next_block_with_slash(text, k, false);
  };
  forward_scanner scanner;
  return sweep_blocks<true>(text, out, after_messages, scanner, view, resume);
}

// Where no message is wanted, only what is lowered counts, and that is
// the same whichever direction goes first: a letter is lowered when a run
// of either direction holds it, and the stops that make the runs are
// never letters. Both scanners then run in one sweep, over blocks classed
// once.
struct both_blocks {
  backward_block backward;
  forward_block forward;
  std::uint64_t visited = 0;  // slashes that are visited

  std::uint64_t replaced() const { return forward.classes.replaced; }
};

struct both_scanners {
  backward_scanner backward;
  forward_scanner forward;

  void restart(const both_blocks& current) {
    backward.restart(current.backward);
    forward.restart(current.forward);
  }

  bool has_work(const both_blocks& current, const both_blocks& next) const {
    return backward.has_work(current.backward, next.backward) ||
           forward.has_work(current.forward, next.forward);
  }

  void pass(const both_blocks& current, const both_blocks& next) {
    backward.pass(current.backward, next.backward);
    forward.pass(current.forward, next.forward);
  }

  // Each scanner does what it would do on its own sweep; no events.
  block_result scan(const both_blocks& current, const both_blocks& next) {
    block_result result;
    result.lowered = scan_one(backward, current.backward, next.backward) |
                     scan_one(forward, current.forward, next.forward);
    return result;
  }

 private:
  template <class scanner_type, class block_type>
  static std::uint64_t scan_one(scanner_type& scanner,
                                const block_type& current,
                                const block_type& next) {
    if (!scanner.has_work(current, next)) {
      scanner.pass(current, next);
      return 0;
    }
    return scanner.scan(current, next).lowered;
  }
};

// Lowers what both sweeps lower, in one sweep and without messages; with
// `replacing`, the backslashes as well. Returns whether it lowered any
// letter.
inline bool sweep_both_unseen(std::string& text, console_output& out,
                              bool replacing) {
  auto view = [&text, replacing](std::size_t k, const both_blocks* before) {
    both_blocks block;
    block.forward.classes = classify(text, k);
    if (replacing)
      replace_backslashes_in_classes(text, k, block.forward.classes);
    block.visited = visited_slashes(text, k, block.forward.classes.slash);
    block.forward.visited = block.visited;
    block.backward =
        backward_view(block.forward.classes, block.visited,
                      before ? top_bit(before->forward.classes.line_feed) : 0);
    return block;
  };
  // The backward runs start a block sooner than the forward ones.
  auto resume = [&text, replacing](std::size_t k) {
    return resume_before_slashes(text, k, replacing);
  };
  both_scanners scanner;
  return sweep_blocks<false>(text, out, before_messages, scanner, view, resume);
}

// Whether the first pass has a backslash to replace.
inline bool has_backslash(const std::string& text) {
  return text.size() >= 2 &&
         std::memchr(text.data(), '\\', text.size() - 1) != nullptr;
}

// The first two passes run in one sweep: the second looks at no block
// that the first has not yet done. The text has at least three bytes.
inline bool normalize_in_sweeps(std::string& text, console_output& out) {
  bool changed = has_backslash(text);
  if (out.discarding)
    return sweep_both_unseen(text, out, changed) || changed;
  changed |= sweep_before_slashes(text, out, changed);
  changed |= sweep_after_slashes(text, out);
  return changed;
}

}  // namespace TIDY_PATHS_VECTORS

#endif  // TIDY_PATHS_PATH_SWEEPS_H_
