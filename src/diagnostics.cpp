#include "diagnostics.h"

namespace {

// `form` with its one `placeholder` replaced by `value`.
std::string filled(std::string_view form, std::string_view placeholder,
                   std::string_view value) {
  std::string text(form);
  std::size_t at = text.find(placeholder);
  if (at != std::string::npos)
    text.replace(at, placeholder.size(), value);
  return text;
}

// "2 files not converted: a.txt, b.txt", the first few names only, then
// " and 3 more".
std::string files_part(const run_shortfall& shortfall) {
  std::string list;
  for (const std::string& name : shortfall.first_files) {
    if (!list.empty())
      list += ", ";
    list += name;
  }
  std::size_t more = shortfall.files - shortfall.first_files.size();
  if (more != 0)
    list += filled(summary_more, "<count>", std::to_string(more));
  if (shortfall.files == 1)
    return filled(summary_one_file, any_name, list);
  std::string count = std::to_string(shortfall.files);
  return filled(filled(summary_files, "<count>", count), "<names>", list);
}

}  // namespace

void note_not_converted(run_shortfall& shortfall, const std::string& name) {
  ++shortfall.files;
  if (shortfall.first_files.size() < names_in_summary)
    shortfall.first_files.push_back(name);
}

std::string summary_line(const run_shortfall& shortfall) {
  std::vector<std::string> parts;
  if (shortfall.files != 0)
    parts.push_back(files_part(shortfall));
  if (shortfall.search_incomplete)
    parts.emplace_back(summary_search);
  if (shortfall.renames_not_synced)
    parts.emplace_back(summary_renames);
  if (shortfall.output_incomplete)
    parts.emplace_back(summary_output);
  if (parts.empty())
    return {};
  std::string line = "tidy_paths: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0)
      line += "; ";
    line += parts[i];
  }
  return line;
}

std::string owner_not_kept_text(const std::string& account) {
  return filled(reason::owner_not_kept_as_user, "<owner>", account);
}

std::string rename_unknown_text(const std::string& copy, bool marked) {
  return filled(
      marked ? reason::rename_unknown : reason::rename_unknown_unmarked,
      "<copy>", copy);
}
