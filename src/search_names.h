// The names that the game library's directory search hands over on
// Windows, and the wide names of the system. The library keeps text as
// UTF-16 code units inside and writes each unit as its own UTF-8 sequence,
// so a character outside the Basic Multilingual Plane comes out as two
// three-byte sequences, one for each half of its surrogate pair (the form
// that CESU-8 has); and its search record holds at most 511 bytes of a
// name, so that a long name in another script may be cut.
#ifndef TIDY_PATHS_SEARCH_NAMES_H_
#define TIDY_PATHS_SEARCH_NAMES_H_

#include <cstddef>
#include <string>
#include <string_view>

// `found` with each surrogate pair joined into the four-byte sequence of
// its character, so that a valid name is proper UTF-8. A half without its
// partner stays as it is (as WTF-8 keeps it), and so does every other
// byte.
//   "\xED\xA0\xBD\xED\xB8\x80" (U+D83D U+DE00)  ->  "\xF0\x9F\x98\x80"
std::string joined_surrogate_pairs(std::string_view found);

// The UTF-16 code units of a UTF-8 name in which a surrogate half may
// also stand alone, each as its three-byte sequence; false when the
// bytes are no such name (a stray byte, an overlong or cut sequence).
bool utf16_units_of(std::string_view name, std::u16string& units);

// Whether a name of `bytes` bytes, in a record of `room` bytes with its
// terminator, may be what is left of a longer one: the next character, of
// up to three bytes, might not have fitted.
bool may_be_cut_by_search(std::size_t bytes, std::size_t room);

// Whether a name ends in `extension` (".txt", in lower case), in ASCII
// letters of either case, as the search's pattern asked for.
bool has_extension(std::string_view name, std::string_view extension);

// Whether a search that ended with `found` (not 0) and `error`, its errno,
// may have left entries of the directory unseen. On both platforms the
// library ends a search that has seen every entry with ENOENT: on POSIX
// systems it sets that itself, and on Windows the C run time's search
// gives it for ERROR_NO_MORE_FILES and ERROR_FILE_NOT_FOUND. Any other
// reason, none at all (0) included, is a search cut short, as the first
// call gave where the library cut a 64-bit search handle to 32 bits.
bool search_ended_early(int found, int error);

#endif  // TIDY_PATHS_SEARCH_NAMES_H_
