/*
 * Checks the key-to-text tables that LanguageXML loads, first with small files written to a
 * temporary folder and then with the shipped ones. LoadLanguage chooses a file by language code
 * and falls back to English; Lookup answers with the text or, when there is none, with the key
 * itself. The free Lookup reads the newest table, which is state shared by the whole process, so
 * each test keeps its table local and it is gone when the test ends. The last test finds gaps in
 * the shipped files by looking for keys that come back as themselves.
 */
#include "shell/language_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace shell {
namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before a test
// loads it. Writing a name again replaces the old content.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class LanguageTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so a new folder; an English file written by one test cannot
  // become the fallback in another.
  testing_support::TempDir dir;
};

TEST_F(LanguageTest, FileNameIsLanguageUnderscoreCode) {
  EXPECT_EQ(LanguageFileName("/a/b", "de"), "/a/b/language_de.xml");
}

TEST_F(LanguageTest, EntriesFromEveryDepth) {
  // The doubled backslashes reach the file as single ones, so the loader sees a backslash and a
  // letter, not a real line break.
  Write(dir.File("language_xx.xml"),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- shipped table -->\n"
        "<language>\n"
        "  <server_title>Lumo</server_title>\n"
        "  <group><deep>inner</deep></group>\n"
        "  <multi>one\\ntwo\\r\\tend\\\\x\\q</multi>\n"
        "  <dup>first</dup>\n"
        "  <dup>second</dup>\n"
        "  <empty></empty>\n"
        "  <amp>a &amp; b</amp>\n"
        "</language>\n");
  LanguageXML table;
  ASSERT_EQ(table.LoadLanguage(dir.path(), "xx"), 0);
  // In "multi" the sequences for line feed, carriage return and tab are converted, while the two
  // backslashes before x and the one before q stay as they are. Entities are not decoded either:
  // the text of "amp" keeps its five characters "&amp;".
  struct {
    const char* key;
    std::string expected;
  } cases[] = {
      {"server_title", "Lumo"},
      {"deep", "inner"},
      {"multi", "one\ntwo\r\tend\\\\x\\q"},  // only \r \n \t are sequences
      {"dup", "first"},                      // the first entry wins
      {"Comment", " shipped table "},        // a comment before the root is an entry
      {"amp", "a &amp; b"},
      {"empty", "empty"},  // no text: no entry, the key shows
      {"not_there", "not_there"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.Lookup(c.key), c.expected) << c.key;
  // A null key gives a printable text and not a null pointer, so callers can pass the result
  // straight on.
  EXPECT_STREQ(table.Lookup(nullptr), "(null)");
  // The process-wide lookup reads the newest table.
  EXPECT_STREQ(Lookup("deep"), "inner");
}

TEST_F(LanguageTest, UnknownKeyReturnsTheSamePointer) {
  LanguageXML table;
  const char* key = "no_such_key";
  // EXPECT_EQ on two char pointers compares addresses, so the caller's own pointer must come back,
  // not a copy. Such a result lives only as long as the key that was passed in.
  EXPECT_EQ(table.Lookup(key), key);
  EXPECT_EQ(Lookup(key), key);
}

TEST_F(LanguageTest, LookupWithoutTableReturnsKey) {
  {
    // The inner block destroys the table before the lookups below. The free Lookup must then have
    // let go of it, or it would read freed memory.
    LanguageXML table;
    Write(dir.File("language_en.xml"), "<l><k>v</k></l>");
    ASSERT_EQ(table.LoadLanguage(dir.path(), "en"), 0);
    EXPECT_STREQ(Lookup("k"), "v");
  }
  EXPECT_STREQ(Lookup("k"), "k");
  EXPECT_STREQ(Lookup(nullptr), "(null)");
}

TEST_F(LanguageTest, AttributeWithSpacesAroundEquals) {
  // Only the element's text is looked up; the attribute is there to show that spaces around its
  // equals sign do not stop the parser.
  Write(dir.File("language_en.xml"), "<l><k a = \"v\">text</k></l>");
  LanguageXML table;
  ASSERT_EQ(table.LoadLanguage(dir.path(), "en"), 0);
  EXPECT_STREQ(table.Lookup("k"), "text");
}

TEST_F(LanguageTest, FallbackToEnglish) {
  Write(dir.File("language_en.xml"), "<l><server_title>English</server_title></l>");
  Write(dir.File("language_de.xml"), "<l><server_title>Deutsch</server_title></l>");
  Write(dir.File("language_em.xml"), "");  // empty: unreadable as a document
  struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"de", "Deutsch"}, {"fr", "English"}, {"em", "English"}, {"../de", "English"},  // not a code: never a path
      {"", "English"},
  };
  // One table serves all cases, so each load has to replace the one before: after "de" the table
  // says Deutsch, and "fr" must turn it back to English. The fallback also returns 0, so the
  // result does not tell which file was read.
  LanguageXML table;
  for (const auto& c : cases) {
    EXPECT_EQ(table.LoadLanguage(dir.path(), c.code), 0) << c.code;
    EXPECT_STREQ(table.Lookup("server_title"), c.expected) << c.code;
  }
}

TEST_F(LanguageTest, NeitherFileLeavesEmptyTable) {
  Write(dir.File("language_de.xml"), "<l><server_title>Deutsch</server_title></l>");
  LanguageXML table;
  ASSERT_EQ(table.LoadLanguage(dir.path(), "de"), 0);
  // There is no English file here, so nothing can be loaded. The German entries from the load
  // before must go as well, or the program would go on showing the old language.
  EXPECT_EQ(table.LoadLanguage(dir.path(), "fr"), -1);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_STREQ(table.Lookup("server_title"), "server_title");
}

TEST_F(LanguageTest, LongValueIsCut) {
  // Only shows a cut while kMaxLanguageValue is below 3000. As all characters are alike, the
  // comparison proves the length that is kept, not which part of the text.
  Write(dir.File("language_en.xml"), "<l><k>" + std::string(3000, 'x') + "</k></l>");
  LanguageXML table;
  ASSERT_EQ(table.LoadLanguage(dir.path(), "en"), 0);
  EXPECT_EQ(std::string(table.Lookup("k")), std::string(kMaxLanguageValue, 'x'));
}

TEST(LanguageCodeTest, ValidCodes) {
  for (const char* ok : {"en", "de", "zh_CN", "pt-BR"}) EXPECT_TRUE(IsValidLanguageCode(ok)) << ok;
  // The long entry has 17 plain letters, so its length alone rules it out. The others fail for
  // being empty or for a slash, a space or a dot; underscore and hyphen are accepted above.
  for (const char* bad : {"", "../x", "a/b", "e n", "abcdefghijklmnopq", "de.xml"})
    EXPECT_FALSE(IsValidLanguageCode(bad)) << bad;
}

// Every shipped language file reads, and holds every key the programs look up.
TEST(ShippedLanguagesTest, EveryKeyPresentInEveryLanguage) {
  // Kept by hand: a key that the programs start to use is checked only once it is added here.
  const char* keys[] = {"server_title",
                        "serverName",
                        "server_status_on",
                        "server_status_off",
                        "server_already_running",
                        "server_initialize_failed",
                        "server_start_failed1",
                        "server_start_failed2",
                        "server_start_failed3",
                        "server_restart",
                        "server_restart_failed",
                        "db_check_failed",
                        "db_already_used",
                        "db_clear_all",
                        "db_clean_failed",
                        "db_scan_directory",
                        "db_scan_file",
                        "db_scan_complete",
                        "list_column_open",
                        "low_memory",
                        "text_access_denied",
                        "text_access_error",
                        "text_add_folder_not_file",
                        "text_add_shared_folder_failed",
                        "text_write_file_access_denied",
                        "firmware_failed",
                        "firmware_failed_connect",
                        "firmware_failed_error",
                        "firmware_recently_version",
                        "server_update_needed",
                        "server_update_fail",
                        "server_update_current",
                        "server_update_firmware",
                        "firmware_version",
                        "firmware_initialize",
                        "firmware_download_file",
                        "firmware_unzip_file",
                        "text_administrator_access",
                        "text_server_error_as_running",
                        "error_get_local_folder",
                        "button_menu_open",
                        "button_menu_update",
                        "button_menu_exit",
                        "help_url"};
  for (const char* code : {"en", "de"}) {
    LanguageXML table;
    ASSERT_EQ(table.LoadLanguage(ZMS_SOURCE_DIR "/resources", code), 0) << code;
    std::string file = LanguageFileName(ZMS_SOURCE_DIR "/resources", code);
    ASSERT_TRUE(std::ifstream(file).good()) << file;  // not just the English fallback
    // Compares the texts, not the pointers, so an entry whose text equals its own key counts as
    // missing too.
    for (const char* key : keys) EXPECT_STRNE(table.Lookup(key), key) << code << ": " << key;
  }
}

}  // namespace
}  // namespace shell
