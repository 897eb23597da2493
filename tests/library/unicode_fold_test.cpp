// Unicode case folding: the folding itself, and FOLD as SQL on a connection
// of our own and on the library's.
#include "library/unicode_fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "library/database.h"
#include "tests/support/library_fixture.h"

namespace {

using library::FoldCase;

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(UnicodeFold, FoldCase) {
  struct Case {
    std::string text;
    std::string folded;
  };
  const Case cases[] = {
      {"", ""},
      {"ASCII MiXeD 123", "ascii mixed 123"},
      {"CÖCOON", "cöcoon"},
      {"Cöcoon", "cöcoon"},
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      // Capital, small and final sigma are one letter.
      {"ΛΌΓΟΣ", "λόγοσ"},
      {"λόγος", "λόγοσ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"ﬁn", "fin"},
      // Letters without case, and four-byte characters, stay as they are.
      {"東京の夜", "東京の夜"},
      {"🎵 A", "🎵 a"},
      // Stored escapes are left alone.
      {"&amp;quot;Q&amp;quot; &amp;amp; X", "&amp;quot;q&amp;quot; &amp;amp; x"},
      // Bytes that are not UTF-8 become U+FFFD; a zero byte stays.
      {"A\xff", "a\xEF\xBF\xBD"},
      {"a\xc3", "a\xEF\xBF\xBD"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      // Longer than the first guess of the folded size.
      {std::string(200, 'A') + std::string(100, 'X'), std::string(200, 'a') + std::string(100, 'x')},
      // Around the sizes of the buffers names are folded in: the text, its
      // UTF-16 form or its folding past them.
      {Repeat("ß", 100), std::string(200, 's')},
      {Repeat("ß", 200), std::string(400, 's')},
      {Repeat("Ö", 130), Repeat("ö", 130)},
      {Repeat("Ö", 300) + "A", Repeat("ö", 300) + "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(FoldCase(c.text), c.folded);
  }
  // Each ß grows into two letters: far past the first guess of the size.
  std::string sharpS;
  for (int i = 0; i < 500; ++i) sharpS += "ß";
  EXPECT_EQ(FoldCase(sharpS), std::string(1000, 's'));
}

// ASCII text is folded without ICU: every ASCII character comes out as
// ICU's default folding makes it, alone, in one text with all the others,
// and through SQL; and that text folds alike with a letter beyond ASCII
// after it, which sends it to ICU.
TEST(UnicodeFold, AsciiFoldsAsIcuDoes) {
  library::Database db = library::Database::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  library::Statement fold = library::Statement::Prepare(db.get(), "SELECT FOLD(?1)");
  ASSERT_TRUE(fold);
  std::string ascii;
  std::string folded;
  for (int c = 1; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const UChar32 icu = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    ASSERT_LT(icu, 0x80);
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(FoldCase(one), std::string(1, static_cast<char>(icu)));
    fold.Reset();
    fold.BindText(1, one);
    ASSERT_EQ(fold.Step(), SQLITE_ROW);
    EXPECT_EQ(fold.ColumnText(0), std::string(1, static_cast<char>(icu)));
    ascii += one;
    folded += static_cast<char>(icu);
  }
  EXPECT_EQ(FoldCase(ascii), folded);
  EXPECT_EQ(FoldCase(ascii + "Ö"), folded + "ö");
  fold.Reset();
  fold.BindText(1, ascii);
  ASSERT_EQ(fold.Step(), SQLITE_ROW);
  EXPECT_EQ(fold.ColumnText(0), folded);
}

// The first column of the one row of `sql` on `db`; "(null)" for NULL,
// "(error)" when the statement does not compile or run.
std::string Query(sqlite3* db, const std::string& sql) {
  library::Statement statement = library::Statement::Prepare(db, sql);
  if (!statement || statement.Step() != SQLITE_ROW) return "(error)";
  return statement.ColumnText(0).value_or("(null)");
}

TEST(UnicodeFold, SqlFunctionOnEveryConnection) {
  library::Database db = library::Database::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"SELECT FOLD('CÖCOON')", "cöcoon"},
      {"SELECT FOLD(NULL) is NULL", "1"},
      {"SELECT FOLD(12)", "12"},
      {"SELECT FOLD(x'41ff')", "a\xEF\xBF\xBD"},
      {"SELECT FOLD('Straße') = FOLD('STRASSE')", "1"},
      {"SELECT FOLD('Cöcoon') like '%' || FOLD('ÖC') || '%'", "1"},
      {"SELECT FOLD('a', 'b')", "(error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(db.get(), c.sql), c.result) << c.sql;
}

class UnicodeFoldLibrary : public testing_support::LibraryFixture {};

TEST_F(UnicodeFoldLibrary, LibraryConnectionsHaveFold) {
  FreshLibrary();
  {
    library::ConnectionLock lock;
    EXPECT_EQ(Query(library::LibraryConnection(), "SELECT FOLD('ΣΟΦΌΣ')"), "σοφόσ");
  }
  // A second connection to the library file gets it too.
  library::Database other = library::Database::Open(library::LibraryFilePath(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(other);
  EXPECT_EQ(Query(other.get(), "SELECT count(*) from DETAILS where FOLD(TITLE) = FOLD('Songs')"), "1");
}

}  // namespace
