// Text rules: genres, tag language, double-byte repertoires, recoding,
// trimming, normalisation and ID3 text conversion.
#include "metadata/tag_text.h"

#include <gtest/gtest.h>

#include <string>

namespace metadata {
namespace {

// Indexes of two of the four tag languages; zh_CN is 1 and zh_TW is 2. The index also picks the
// repertoire bit, 1 shifted left by the index, so Korean (3) has bit 8 in the masks below. The
// text functions take the index as an argument, so their cases name the language themselves
// instead of relying on the code last set.
constexpr int kJapanese = 0, kKorean = 3;

// 147 is the highest number with a name here. Numbers above it and -1 give "Unknown" instead of
// reaching outside the table.
TEST(GenreNameTest, MapsNumbersAndOutOfRange) {
  const struct {
    int number;
    const char* name;
  } cases[] = {{0, "Blues"},      {17, "Rock"},     {14, "R&B"},         {78, "Rock & Roll"},
               {147, "SynthPop"}, {148, "Unknown"}, {149, "Unknown"},    {255, "Unknown"},
               {-1, "Unknown"},   {80, "Folk"},     {127, "Drum & Bass"}};
  for (const auto& c : cases) EXPECT_EQ(GenreName(c.number), c.name) << c.number;
}

// Letter case and a charset suffix make no difference, but the country part counts: "ZH_tw" gives
// 2 while a bare "ko" gives -2. An empty code gives -1, which keeps "not set" apart from "set, but
// none of the four".
TEST(TagLanguageTest, IndexOfCodes) {
  const struct {
    const char* code;
    int index;
  } cases[] = {{"ja_JP", 0},        {"zh_CN.UTF-8", 1}, {"ZH_tw", 2}, {"ko_KR.eucKR", 3},
               {"en_US.UTF-8", -2}, {"C", -2},          {"", -1},     {"ko", -2}};
  for (const auto& c : cases) EXPECT_EQ(TagLanguageIndexOf(c.code), c.index) << c.code;
}

// The code is shared state, and each call must replace the index found for the code before it,
// also when the new code is unknown or empty. The test leaves ko_KR set when it ends.
TEST(TagLanguageTest, SetCodeIsRecomputed) {
  SetTagLanguageCode("ja_JP.UTF-8");
  EXPECT_EQ(TagLanguageIndex(), kJapanese);
  SetTagLanguageCode("xx_XX");
  EXPECT_EQ(TagLanguageIndex(), kTagLanguageNone);
  SetTagLanguageCode("");
  EXPECT_EQ(TagLanguageIndex(), kTagLanguageUnset);
  SetTagLanguageCode("ko_KR");
  EXPECT_EQ(TagLanguageIndex(), kKorean);
  EXPECT_EQ(LanguageBit(kKorean), 8u);
  EXPECT_EQ(PrimaryCharset(kKorean), "EUC-KR");
  // An index past the four languages gets no bit, so it can match no repertoire.
  EXPECT_EQ(LanguageBit(7), 0u);
}

// The range tables must describe each code page's double-byte repertoire
// exactly: count codes and ranges per bit over the whole 16-bit space.
TEST(RepertoireTest, TablesMatchCodePageCounts) {
  const struct {
    unsigned bit;
    int ranges, codes;
    unsigned first, last;
  } pages[] = {
      {1, 102, 7724, 0x8140, 0xFC4B},
      {2, 261, 21791, 0x8140, 0xFE4F},
      {4, 174, 13503, 0xA140, 0xF9FE},
      {8, 270, 17048, 0x8141, 0xFDFE},
  };
  for (const auto& page : pages) {
    int ranges = 0, codes = 0;
    unsigned first = 0, last = 0;
    bool previous = false;
    // The count starts at 256 because lower values belong to every repertoire and would inflate
    // each total. The counter is wider than 16 bits, since a 16-bit one would wrap after 0xFFFF
    // and never end the loop.
    for (unsigned code = 256; code <= 0xFFFF; ++code) {
      bool in = (CodeRepertoireMask(static_cast<std::uint16_t>(code)) & page.bit) != 0;
      if (in) {
        ++codes;
        // A range is counted at its first code, when the code before it was outside; a gap of one
        // code therefore starts a new range.
        if (!previous) ++ranges;
        // Zero can stand for "none found yet" because the walk starts at 256.
        if (!first) first = code;
        last = code;
      }
      previous = in;
    }
    EXPECT_EQ(ranges, page.ranges) << "bit " << page.bit;
    EXPECT_EQ(codes, page.codes) << "bit " << page.bit;
    EXPECT_EQ(first, page.first) << "bit " << page.bit;
    EXPECT_EQ(last, page.last) << "bit " << page.bit;
  }
}

TEST(RepertoireTest, CodeMasksAtRangeEdges) {
  // The bits are 1 for CP932, 2 for GBK, 4 for Big5 and 8 for UHC, so 15 means all four. Codes on
  // both sides of an edge catch a range that is off by one.
  const struct {
    unsigned code, mask;
  } cases[] = {
      {0x0041, 15},         // below 256: every repertoire
      {0x8140, 1 | 2},      // CP932 and GBK start here; Big5 and UHC do not
      {0x817F, 0},          // trail byte 0x7F is never used
      {0x8141, 1 | 2 | 8},  // UHC starts at 0x8141
      {0xA140, 4},          // Big5's first code
      {0xB0A1, 2 | 4 | 8},  // a Hangul syllable in UHC, a Hanzi elsewhere
      {0xFFFF, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodeRepertoireMask(static_cast<std::uint16_t>(c.code)), c.mask) << std::hex << c.code;
}

TEST(RepertoireTest, MaskOfTexts) {
  // A text's mask keeps the repertoires that hold all its codes, so text without a double-byte
  // code keeps all four bits. The literal with E9 61 is split because a hex escape takes in every
  // hex digit after it, and the "a" would become part of the escape.
  const struct {
    std::string text;
    unsigned mask;
  } cases[] = {
      {"plain ASCII", 15},
      {"", 15},
      {"\xC2\xB0\xC2\xA1", 2 | 4 | 8},  // bytes B0 A1 read as Latin-1
      {"\xC3\xA9", 15},                 // a step that would pass the end ends the walk
      {"\xC3\xA9"
       "a",
       1 | 2 | 4},                      // E9 61 is a Kanji/Hanzi code but no UHC code
      {"\xEA\xB0\x80\xEA\xB0\x80", 0},  // real Hangul in UTF-8 folds to nothing valid
  };
  for (const auto& c : cases) EXPECT_EQ(RepertoireMask(c.text), c.mask) << c.text;
}

TEST(RecodeTagTextTest, Cases) {
  const struct {
    const char* what;
    // In the first case C2 B0 C2 A1 folds to the bytes B0 A1, one Korean syllable, which becomes
    // EA B0 80 in UTF-8. The "stays" cases guard the opposite error, recoding text that was
    // already right.
    std::string in;
    int language;
    std::string out;
  } cases[] = {
      {"CP949 bytes once read as Latin-1", "\xC2\xB0\xC2\xA1\xC2\xB3\xC2\xAA", kKorean, "\xEA\xB0\x80\xEB\x82\x98"},
      {"raw EUC-KR bytes", "\xC7\xD1\xB1\xDB", kKorean, "\xED\x95\x9C\xEA\xB8\x80"},
      {"real UTF-8 Hangul stays", "\xED\x95\x9C\xEA\xB8\x80", kKorean, "\xED\x95\x9C\xEA\xB8\x80"},
      {"ASCII stays", "Hello World", kKorean, "Hello World"},
      {"Latin-1 accent stays", "Beyonc\xC3\xA9", kKorean, "Beyonc\xC3\xA9"},
      {"no language: nothing changes", "\xC7\xD1\xB1\xDB", kTagLanguageNone, "\xC7\xD1\xB1\xDB"},
      {"Shift_JIS bytes with Japanese", "\x82\xA0\x82\xA2", kJapanese, "\xE3\x81\x82\xE3\x81\x84"},
  };
  for (const auto& c : cases) {
    // RecodeTagText works in place, so each case recodes a copy of its constant input.
    std::string text = c.in;
    RecodeTagText(text, c.language);
    EXPECT_EQ(text, c.out) << c.what;
  }
}

TEST(RecodeTagTextTest, LongResultKeepsText) {
  // 300 raw EUC-KR syllables, each followed by "a", become 1200 UTF-8 bytes:
  // over the 1023-byte limit.
  std::string text;
  for (int i = 0; i < 300; ++i)
    text +=
        "\xC7\xD1"
        "a";
  // The input is only 900 bytes, so it is the converted length that breaks the limit. The text
  // must then come back whole and unconverted, not cut.
  std::string before = text;
  RecodeTagText(text, kKorean);
  EXPECT_EQ(text, before);
}

TEST(TrimTagTextTest, Cases) {
  // Spaces go first and then one enclosing pair of quotes, so a quoted x with spaces around it
  // gives x. A quote without its partner stays, and so do tabs.
  const struct {
    std::string in, out;
  } cases[] = {
      {"  abc  ", "abc"}, {"\"abc\"", "abc"}, {"\"", "\""},       {" \"x\" ", "x"},     {"\"\"", ""},
      {"", ""},           {"   ", ""},        {"\ta\t", "\ta\t"}, {"\"half", "\"half"}, {"a\"", "a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTagText(c.in), c.out) << "[" << c.in << "]";
}

TEST(NormaliseTagTextTest, CutsTrimsAndEscapesTwice) {
  // The first escape turns & into &amp; and the second escapes the & of that result, giving
  // &amp;amp;.
  EXPECT_EQ(NormaliseTagText("Rock & Roll", true, kKorean), "Rock &amp;amp; Roll");
  EXPECT_EQ(NormaliseTagText("  <b> \"q\"  ", true, kKorean), "&amp;lt;b&amp;gt; &amp;quot;q&amp;quot;");
  // The cut applies above 128 bytes and leaves 127, so 200 bytes become 127 while exactly 128 stay
  // as they are. With the flag false nothing is cut.
  EXPECT_EQ(NormaliseTagText(std::string(200, 'a'), true, kKorean).size(), 127u);
  EXPECT_EQ(NormaliseTagText(std::string(200, 'a'), false, kKorean).size(), 200u);
  EXPECT_EQ(NormaliseTagText(std::string(128, 'a'), true, kKorean).size(), 128u);
  EXPECT_EQ(NormaliseTagText("\xC2\xB0\xC2\xA1", true, kKorean), "\xEA\xB0\x80");
  EXPECT_EQ(NormaliseTagText("\xC2\xB0\xC2\xA1", true, kTagLanguageNone), "\xC2\xB0\xC2\xA1");
}

TEST(NormaliseTagTextTest, CutNeverSplitsACharacter) {
  // 126 ASCII bytes then 3-byte characters: byte 127 falls inside one.
  std::string text = std::string(126, 'x');
  for (int i = 0; i < 10; ++i) text += "\xE2\x82\xAC";  // euro sign
  // The text is 156 bytes, so it is cut. Keeping 127 bytes would leave one byte of the first euro
  // sign, so the whole character goes and 126 remain.
  std::string out = NormaliseTagText(text, true, kTagLanguageNone);
  EXPECT_EQ(out, std::string(126, 'x'));
}

TEST(ConvertId3TextTest, Cases) {
  const struct {
    const char* what;
    // Characters up to U+00FF may be single bytes of a Korean code: U+00C7 U+00D1 is read as C7 D1
    // and gives one syllable. Without a language the same two characters are simply encoded as
    // UTF-8.
    std::u32string in;
    int language;
    std::string out;
  } cases[] = {
      {"ASCII", U"Hello", kKorean, "Hello"},
      {"Latin-1 characters that are EUC-KR bytes", U"\u00C7\u00D1", kKorean, "\xED\x95\x9C"},
      {"accented Latin text keeps its form", U"caf\u00E9", kKorean, "caf\xC3\xA9"},
      {"Unicode beyond Latin-1 is real text", U"\u8FD9\u4E2A", kKorean, "\xE8\xBF\x99\xE4\xB8\xAA"},
      {"Hangul that EUC-KR holds", U"\uD55C", kKorean, "\xED\x95\x9C"},
      {"no language", U"\u00C7\u00D1", kTagLanguageNone, "\xC3\x87\xC3\x91"},
      {"empty", U"", kKorean, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertId3Text(c.in, c.language), c.out) << c.what;
}

TEST(ConvertId3TextTest, OverlongResultIsUnknown) {
  // Each letter takes one byte, so the result would be 1100 bytes. Unlike RecodeTagText, which
  // keeps its input, this conversion gives a fixed word.
  std::u32string text(1100, U'a');
  EXPECT_EQ(ConvertId3Text(text, kKorean), "UNKNOWN");
}

TEST(Ucs4ToUtf8Test, EncodesAndReplacesInvalid) {
  EXPECT_EQ(Ucs4ToUtf8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A surrogate and a value above 0x10FFFF each become U+FFFD. They are built from numbers because
  // a string literal may not name such characters.
  std::u32string bad = {char32_t{0xD800}, char32_t{0x110000}};
  EXPECT_EQ(Ucs4ToUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace metadata
