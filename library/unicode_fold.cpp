// Unicode case folding; see unicode_fold.h.
//
// ICU works on UTF-16: the text goes UTF-8 -> UTF-16 -> folded UTF-16 ->
// UTF-8, each step into a buffer sized for its worst case (or, for the
// folding, sized again by ICU's own answer).
#include "library/unicode_fold.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace library {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

void FoldFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int bytes = sqlite3_value_bytes(argv[0]);
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  try {
    std::string folded = FoldCase(std::string_view(text, static_cast<std::size_t>(bytes)));
    sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
  // ICU counts in int32_t; texts that long are not names.
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return std::string(utf8);
  }
  // UTF-8 to UTF-16: at most one unit per byte (a replacement included).
  std::vector<UChar> wide(utf8.size());
  int32_t wideLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, utf8.data(),
                       static_cast<int32_t>(utf8.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  // Folding may lengthen the text (one letter into up to three); when the
  // first guess is short ICU says how long the result is.
  std::vector<UChar> folded(static_cast<std::size_t>(wideLength) + 16);
  status = U_ZERO_ERROR;
  int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), wideLength,
                                       U_FOLD_CASE_DEFAULT, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    folded.resize(static_cast<std::size_t>(foldedLength));
    status = U_ZERO_ERROR;
    foldedLength = u_strFoldCase(folded.data(), foldedLength, wide.data(), wideLength, U_FOLD_CASE_DEFAULT, &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);
  // Back to UTF-8: at most three bytes per UTF-16 unit (four per pair).
  std::string out(static_cast<std::size_t>(foldedLength) * 3, '\0');
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, folded.data(), foldedLength, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(outLength));
  return out;
}

int RegisterUnicodeFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, kFoldFunction.data(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, &FoldFunction, nullptr, nullptr, nullptr);
}

}  // namespace library
