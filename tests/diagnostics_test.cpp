#include "diagnostics.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(Diagnostics, TheSummaryCountsAndNamesTheFirstFive) {
  struct summary_case {
    std::size_t files;
    bool search, renames, output;
    const char* line;
  };
  for (const summary_case& c : {
           summary_case{0, false, false, false, ""},
           summary_case{1, false, false, false,
                        "tidy_paths: 1 file not converted: f1.txt"},
           summary_case{5, false, false, false,
                        "tidy_paths: 5 files not converted: f1.txt, f2.txt, "
                        "f3.txt, f4.txt, f5.txt"},
           summary_case{7, false, false, false,
                        "tidy_paths: 7 files not converted: f1.txt, f2.txt, "
                        "f3.txt, f4.txt, f5.txt and 2 more"},
           summary_case{0, true, false, false,
                        "tidy_paths: directory not fully searched"},
           summary_case{2, true, true, true,
                        "tidy_paths: 2 files not converted: f1.txt, f2.txt; "
                        "directory not fully searched; renames not synced; "
                        "standard output incomplete"},
       }) {
    run_shortfall shortfall;
    for (std::size_t i = 1; i <= c.files; ++i)
      note_not_converted(shortfall, "f" + std::to_string(i) + ".txt");
    shortfall.search_incomplete = c.search;
    shortfall.renames_not_synced = c.renames;
    shortfall.output_incomplete = c.output;
    EXPECT_EQ(summary_line(shortfall), c.line);
  }
}

// The check that the suite makes of each line a run writes takes the
// summary's parts joined, and refuses other lines joined as they are.
TEST(Diagnostics, TheSuitesCheckTakesOnlyWhatTheManualLists) {
  expect_known_diagnostics(
      "tidy_paths: 2 files not converted: a.txt, b.txt; directory not fully "
      "searched; renames not synced; standard output incomplete\n");
  for (const char* line :
       {"tidy_paths: renames not synced; .: not synced: Input/output error",
        "tidy_paths: standard output incomplete; stdout: Broken pipe",
        "tidy_paths: directory not fully searched; interrupted; 1 file left "
        "as it was: a.txt"}) {
    SCOPED_TRACE(line);
    EXPECT_NONFATAL_FAILURE(expect_known_diagnostics(std::string(line) + "\n"),
                            "a line that the manual does not list");
  }
}

}  // namespace
