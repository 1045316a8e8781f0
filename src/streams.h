// The named streams of a file on Windows, such as the Zone.Identifier
// that a download carries, which a new file takes from its original.
#ifndef TIDY_PATHS_STREAMS_H_
#define TIDY_PATHS_STREAMS_H_

#include <string>
#include <vector>

// The named streams of the original, such as the Zone.Identifier that a
// download carries, by their suffixes (":Zone.Identifier:$DATA"). A file
// system without them has none.
int find_named_streams(const std::wstring& name,
                       std::vector<std::wstring>& suffixes);

// Copies each of those streams of the file `from` to the file `to`.
int copy_named_streams(const std::wstring& from, const std::wstring& to,
                       const std::vector<std::wstring>& suffixes);

#endif  // TIDY_PATHS_STREAMS_H_
