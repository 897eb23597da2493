// Text helpers shared by every module of the server.
//
// All functions work on bytes: case folding is ASCII only, which is what the
// wire protocols (HTTP, SSDP, SOAP) and the library's NOCASE matching use.
// Nothing here allocates unless it returns a std::string.
#pragma once

#include <cstdarg>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// ASCII case-insensitive equality.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;

// True when `text` begins with `prefix`, ignoring ASCII case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept;

// Position of the first occurrence of `needle` in `haystack` ignoring ASCII
// case, or std::string_view::npos. An empty needle is found at 0.
std::size_t FindNoCase(std::string_view haystack, std::string_view needle) noexcept;

// Splits `text` at any of the `delimiters` characters. Empty tokens (two
// delimiters in a row, or one at either end) are skipped. The views point
// into `text`.
std::vector<std::string_view> Tokenize(std::string_view text, std::string_view delimiters);

// Removes spaces and tabs at both ends.
std::string_view TrimSpaces(std::string_view text) noexcept;

// Removes spaces at both ends, then one pair of surrounding double quotes
// when the text both starts and ends with one.
std::string_view TrimQuotes(std::string_view text) noexcept;

// Every occurrence of `from` replaced by `to`, scanning left to right without
// rescanning replaced text. An empty `from` returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Decodes %XX escapes (either hex case). A '%' not followed by two hex digits
// is kept as it stands. '+' is left alone: URL paths do not use it for space.
std::string PercentDecode(std::string_view text);

// The part after the last '/', or the whole text when it has none.
std::string_view LastPathComponent(std::string_view path) noexcept;

// printf into a new string. The buffer starts at 512 bytes and grows in
// 512-byte steps until the text fits, so any length is produced.
std::string FormatNew(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatNewV(const char* format, va_list args);

// Replaces & < > and " by their entities, ampersand first.
std::string XmlEscape(std::string_view text);

// Escapes twice ("&" becomes "&amp;amp;"), the form in which the library
// stores every tag text and file name so that it goes unchanged into the
// escaped DIDL-Lite of a SOAP result. Returns nothing when the text needs no
// escaping and `alwaysCopy` is false.
std::optional<std::string> XmlEscapeTwice(std::string_view text, bool alwaysCopy);

// Converts text in the system's legacy ("ANSI") character set, which is the
// locale's codeset here, to UTF-8. Bytes that cannot be decoded are replaced
// by '?'. Text that already is valid UTF-8 in a UTF-8 locale is returned as is.
std::string AnsiToUtf8(std::string_view text);

// True when `text` is well-formed UTF-8 (shortest forms are not enforced).
bool IsValidUtf8(std::string_view text) noexcept;

// Appends the UTF-8 form of one code point; surrogates and values above
// U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t codePoint);

// Copies at most `maxBytes` bytes of `text`, never cutting a UTF-8 sequence
// in half. Used to fill the fixed-size text fields.
std::string_view TruncateUtf8(std::string_view text, std::size_t maxBytes) noexcept;

// The date form of HTTP and SSDP headers, "%a, %d %b %Y %H:%M:%S GMT" in
// UTC, always with English day and month names whatever the locale.
std::string HttpDate(std::time_t when);

}  // namespace core
