// Tag text rules: genre names, the process's tag language, recoding of legacy
// East Asian double-byte text, and the normalisation every tag text goes
// through before it is stored in the library.
//
// Many tags in the wild were written by tools that took a Japanese, Chinese or
// Korean code page for Latin-1: every legacy byte became one Latin-1 character
// and was then stored as UTF-8. The recoding here recognises such text (by
// checking that the byte pairs fall inside the code page's double-byte
// repertoire), folds it back into the legacy bytes and converts those to real
// UTF-8 through iconv. The language decides which code pages are tried.
//
// Thread safety: the tag language is process-wide. It is fixed on first use
// (from LANG, else "ko_KR") under a lock; every other function is pure apart
// from reading it, and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace metadata {

// Index of the highest genre number with a name; numbers outside 0..148 are "Unknown".
inline constexpr int kUnknownGenre = 148;

// The name of genre `number` (the ID3v1 list with its common extensions):
// 0 "Blues" .. 147 "SynthPop", 148 "Unknown". Any number outside 0..148 gives
// "Unknown". The returned text is static.
std::string_view GenreName(int number) noexcept;

// ---- Tag language -------------------------------------------------------

// Rows of the charset table. The index is the row number; kNone means the
// language matched no row (no recoding), kUnset that the code is empty.
inline constexpr int kTagLanguageNone = -2;
inline constexpr int kTagLanguageUnset = -1;

// Row index (0 "ja_JP", 1 "zh_CN", 2 "zh_TW", 3 "ko_KR") of a language code,
// matched case-insensitively over its first five characters; -2 when it
// matches no row, -1 when the code is empty. Pure.
int TagLanguageIndexOf(std::string_view code) noexcept;

// The process's tag language index. On first use the code is taken from the
// first five characters of LANG when set, else "ko_KR". An empty code stays
// unset (-1) and is computed again on the next call.
int TagLanguageIndex();

// Replaces the process's tag language code (first five characters kept); the
// index is recomputed on the next TagLanguageIndex(). For start-up and tests.
void SetTagLanguageCode(std::string_view code);

// The bit of language row `index` in a repertoire mask (1, 2, 4, 8), or 0
// for an index outside 0..3.
unsigned LanguageBit(int index) noexcept;

// The primary charset of language row `index` ("EUC-JP", "EUC-CN", "EUC-TW",
// "EUC-KR"), or empty for an index outside 0..3.
std::string_view PrimaryCharset(int index) noexcept;

// ---- Double-byte repertoires --------------------------------------------

// 4-bit mask of the double-byte code pages (bit 1 CP932, 2 CP936, 4 CP950,
// 8 CP949) that could have produced `text` when it is legacy bytes that were
// read as Latin-1 and stored as UTF-8. Starts at 15; every two-byte UTF-8
// sequence folds back to one legacy byte, and each pair of folded bytes must
// be a code the code page assigns. Bytes below 0x80 are skipped. A step that
// would pass the end of the text ends the walk. Never reads past `text`.
unsigned RepertoireMask(std::string_view text) noexcept;

// The repertoire bits that hold the 16-bit lead/trail code `code`; 15 for
// codes below 256.
unsigned CodeRepertoireMask(std::uint16_t code) noexcept;

// ---- Recoding and normalisation -----------------------------------------

// Recodes `text` in place with language row `languageIndex` (does nothing
// when it is below 0): when the text folds to legacy bytes of the language's
// repertoire and is not valid UTF-8 after folding, the folded bytes are
// converted from the row's charsets in order; the first success replaces the
// text. Text that stays valid UTF-8, or that no charset converts, is kept.
// Works on at most 1023 output bytes; longer results keep the text.
void RecodeTagText(std::string& text, int languageIndex);
// The same with the process's tag language.
void RecodeTagText(std::string& text);

// Removes trailing spaces (0x20 only), then leading spaces; when what is
// left is at least 2 bytes and starts and ends with a double quote, those two
// bytes go too. The result is a view into `text`.
std::string_view TrimTagText(std::string_view text) noexcept;

// The stored form of a tag text: recoded (when the tag language index is 0
// or more), cut to 127 bytes when `cut` is set and it is longer than 128
// bytes (the cut may fall inside a multi-byte character), trimmed, then
// escaped twice for XML ("&" becomes "&amp;amp;").
std::string NormaliseTagText(std::string_view text, bool cut);
// Explicit-language form used by the above; for tests and callers that
// already hold the index.
std::string NormaliseTagText(std::string_view text, bool cut, int languageIndex);

// Recode and cut only (the first two steps of NormaliseTagText), no trim or
// escape; the artist rules use it.
std::string RecodeAndCutTagText(std::string_view text, bool cut, int languageIndex);

// UTF-8 text for an ID3 text of UCS-4 code points, deciding whether it is
// real Unicode or legacy code page bytes that were stored one per Latin-1
// character. Text that the language's primary charset can encode is kept
// as Unicode; otherwise the Latin-1 bytes are decoded with the row's
// charsets in order; when none decodes them, the plain UTF-8 form is
// returned, as it is for text with characters above U+00FF (which cannot
// stand for single bytes). "UNKNOWN" when a converter fails for another
// reason (missing charset, more than 1023 output bytes). With a language
// index below 0 the plain UTF-8 form is returned.
std::string ConvertId3Text(std::u32string_view text, int languageIndex);
// The same with the process's tag language.
std::string ConvertId3Text(std::u32string_view text);

// Plain UTF-8 form of UCS-4 code points. Code points that are not Unicode
// scalar values (surrogates, above 0x10FFFF) become U+FFFD.
std::string Ucs4ToUtf8(std::u32string_view text);

}  // namespace metadata
