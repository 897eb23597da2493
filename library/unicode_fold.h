// Unicode case folding for the library's text matching, on ICU.
//
// Names are stored as UTF-8, escaped twice for DIDL-Lite; folding leaves
// the escapes alone (it changes letters only, and entity names are lower
// case already). SQLite's NOCASE and LIKE fold ASCII letters only, so
// "CÖCOON" would not find "Cöcoon": searches compare FOLD(column) with
// FOLD(value) instead, FOLD being the SQL function registered here on every
// library connection.
#pragma once

#include <string>
#include <string_view>

struct sqlite3;

namespace library {

// The SQL name of the folding function: FOLD(text) gives the text's full
// Unicode case folding ("ß" becomes "ss", "Σ" and "ς" become "σ"); NULL
// stays NULL, numbers are folded as their text.
inline constexpr std::string_view kFoldFunction = "FOLD";

// The full case folding of UTF-8 text. Bytes that are not UTF-8 become
// U+FFFD.
std::string FoldCase(std::string_view utf8);

// Registers FOLD on a connection (deterministic, innocuous). SQLITE_OK or
// SQLite's error code.
int RegisterUnicodeFunctions(sqlite3* db);

}  // namespace library
