// Unicode case folding; see unicode_fold.h.
//
// ASCII text folds A-Z to a-z, without ICU. Other text goes to ICU, which
// works on UTF-16: UTF-8 -> UTF-16 -> folded UTF-16 -> UTF-8, each step into
// a buffer sized for its worst case (or, for the folding, sized again by
// ICU's own answer), on the stack for names.
#include "library/unicode_fold.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

namespace library {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// True when every byte of `text` is ASCII: its folding is then A-Z to a-z.
bool IsAscii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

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
  const std::string_view input(text, static_cast<std::size_t>(bytes));
  // Searches fold every row they look at: most names are ASCII and need
  // neither ICU nor a heap copy of their own.
  if (IsAscii(input)) {
    auto* folded = static_cast<char*>(sqlite3_malloc64(input.size() + 1));
    if (folded == nullptr) {
      sqlite3_result_error_nomem(context);
      return;
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
      const char c = input[i];
      folded[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    folded[input.size()] = '\0';
    sqlite3_result_text64(context, folded, input.size(), sqlite3_free, SQLITE_UTF8);
    return;
  }
  try {
    std::string folded = FoldCase(input);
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
  if (IsAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Names fit the buffers on the stack; longer texts get them on the heap.
  constexpr std::size_t kStackUnits = 256;
  // UTF-8 to UTF-16: at most one unit per byte (a replacement included).
  UChar wideStack[kStackUnits];
  std::vector<UChar> wideHeap;
  UChar* wide = wideStack;
  if (utf8.size() > kStackUnits) {
    wideHeap.resize(utf8.size());
    wide = wideHeap.data();
  }
  int32_t wideLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide, static_cast<int32_t>(utf8.size()), &wideLength, utf8.data(),
                       static_cast<int32_t>(utf8.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  // Folding may lengthen the text (one letter into up to three); when the
  // first guess is short ICU says how long the result is.
  UChar foldedStack[kStackUnits + 16];
  std::vector<UChar> foldedHeap;
  UChar* folded = foldedStack;
  int32_t foldedCapacity = static_cast<int32_t>(std::size(foldedStack));
  if (static_cast<std::size_t>(wideLength) > kStackUnits) {
    foldedHeap.resize(static_cast<std::size_t>(wideLength) + 16);
    folded = foldedHeap.data();
    foldedCapacity = static_cast<int32_t>(foldedHeap.size());
  }
  status = U_ZERO_ERROR;
  int32_t foldedLength = u_strFoldCase(folded, foldedCapacity, wide, wideLength, U_FOLD_CASE_DEFAULT, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    foldedHeap.resize(static_cast<std::size_t>(foldedLength));
    folded = foldedHeap.data();
    status = U_ZERO_ERROR;
    foldedLength = u_strFoldCase(folded, foldedLength, wide, wideLength, U_FOLD_CASE_DEFAULT, &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);
  // Back to UTF-8: at most three bytes per UTF-16 unit (four per pair).
  std::string out(static_cast<std::size_t>(foldedLength) * 3, '\0');
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, folded, foldedLength, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(outLength));
  return out;
}

int RegisterUnicodeFunctions(sqlite3* db) {
  return sqlite3_create_function_v2(db, kFoldFunction.data(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, &FoldFunction, nullptr, nullptr, nullptr);
}

}  // namespace library
