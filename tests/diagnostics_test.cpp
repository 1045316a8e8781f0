#include "diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

// The heads of the manual page's DIAGNOSTICS, each a line after ".TP"
// in bold with the variable parts in italics: "\fBtidy_paths:
// \fIname\fB: not read: \fIreason\fR" reads "tidy_paths: <name>: not
// read: <reason>".
std::set<std::string> manual_diagnostics() {
  std::ifstream in(TIDY_PATHS_MANUAL);
  EXPECT_TRUE(in) << TIDY_PATHS_MANUAL;
  std::set<std::string> heads;
  bool inside = false;
  bool head_next = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH"))
      inside = line == ".SH DIAGNOSTICS";
    if (!inside)
      continue;
    if (head_next && line.starts_with("\\fB")) {
      std::string head;
      bool italic = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\f") == 0 && i + 2 < line.size()) {
          bool now_italic = line[i + 2] == 'I';
          if (now_italic != italic)
            head += now_italic ? '<' : '>';
          italic = now_italic;
          i += 2;
        } else if (line.compare(i, 2, "\\-") == 0) {
          head += '-';
          ++i;
        } else {
          head += line[i];
        }
      }
      heads.insert(head);
    }
    head_next = line == ".TP";
  }
  return heads;
}

TEST(Diagnostics, TheManualListsEveryLineARunCanWriteAndNoOther) {
  std::vector<std::string> texts = every_diagnostic_text();
  std::set<std::string> written(texts.begin(), texts.end());
  EXPECT_EQ(written.size(), texts.size()) << "a form stands twice";
  std::set<std::string> listed = manual_diagnostics();
  for (const std::string& text : written)
    EXPECT_EQ(listed.count(text), 1u) << "not in the manual: " << text;
  for (const std::string& text : listed)
    EXPECT_EQ(written.count(text), 1u) << "never written: " << text;
}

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

}  // namespace
